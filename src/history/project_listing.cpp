#include "history/project_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/file_queries.hpp"
#include "core/folder.hpp"
#include "history/blocking_body.hpp"
#include "history/history_sidecar.hpp"
#include "history/media_types.hpp"
#include "history/path_text.hpp"
#include "history/save_folders.hpp"

namespace calvisk {

namespace {

bool is_skipped_folder(std::string_view name) {
  std::string lowered(name);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered == ".history-assets" || lowered == ".history-metadata" || lowered == ".history-references";
}

// Heap order: the oldest entry (and among equal times the smallest path) on top, to be dropped first.
bool newer(const MediaFileEntry& a, const MediaFileEntry& b) {
  if (a.modified_ms != b.modified_ms) return a.modified_ms > b.modified_ms;
  return a.path > b.path;
}

}  // namespace

std::uint64_t modified_ms_of(std::int64_t seconds, std::int64_t nanoseconds) {
  if (seconds < 0) return 0;
  return static_cast<std::uint64_t>(seconds) * 1000 + static_cast<std::uint64_t>(nanoseconds) / 1'000'000;
}

std::uint64_t clamp_project_image_limit(std::optional<std::uint64_t> limit) {
  if (!limit) return kDefaultProjectImageLimit;
  return std::clamp<std::uint64_t>(*limit, 1, kMaxProjectImageLimit);
}

namespace {

// A subfolder of the walk, opened beneath the folder held open: a link put in its place is refused, never
// followed out of the project.
void walk_subfolder(const Folder& folder, std::string_view name, const std::filesystem::path& relative, int depth,
                    std::size_t limit, std::vector<MediaFileEntry>& selection) {
  if (is_skipped_folder(name) || depth + 1 >= kMediaWalkDepthLimit) return;
  const std::filesystem::path below(name);
  auto child = folder.open_beneath(below);
  if (child) (void)collect_media_files(*child, relative / below, depth + 1, limit, selection);
}

}  // namespace

std::expected<void, std::string> collect_media_files(const Folder& folder, const std::filesystem::path& relative,
                                                     int depth, std::size_t limit,
                                                     std::vector<MediaFileEntry>& selection) {
  if (depth >= kMediaWalkDepthLimit) return {};
  auto listing = FolderListing::open(folder);
  if (!listing) {
    if (depth == 0) return std::unexpected(std::string(kReadHistoryFolderFailed) + listing.error().system_text());
    return {};
  }
  // An entry that cannot be read ends this folder's walk, as the end of its listing would.
  while (const auto entry = listing->next().value_or(std::nullopt)) {
    const std::string_view name = entry->name;
    // The listing's own type saves a lookup per entry; only media files need theirs, for the time.
    const unsigned char type = entry->type;
    if (type == DT_LNK) continue;
    if (type == DT_DIR) {
      walk_subfolder(folder, name, relative, depth, limit, selection);
      continue;
    }
    if (type != DT_UNKNOWN && !media_mime_from_extension(name)) continue;
    const std::string name_text(name);
    struct stat st {};
    if (::fstatat(folder.fd(), name_text.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      walk_subfolder(folder, name_text, relative, depth, limit, selection);
      continue;
    }
    // Only files are media: a FIFO or a device under a media name would be opened to the pages.
    if (!S_ISREG(st.st_mode) || !media_mime_from_extension(name)) continue;
    const std::uint64_t modified = modified_ms_of(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    // Older than everything kept in a full selection: it would be dropped at once.
    if (selection.size() >= limit && !selection.empty() && modified < selection.front().modified_ms) continue;
    selection.push_back({modified, folder.path() / name_text, relative / name_text});
    std::push_heap(selection.begin(), selection.end(), newer);
    if (selection.size() > limit) {
      std::pop_heap(selection.begin(), selection.end(), newer);
      selection.pop_back();
    }
  }
  return {};
}

nlohmann::ordered_json project_image_row(const std::filesystem::path& path, std::string_view mime, std::uint64_t size,
                                         std::uint64_t modified_ms, const nlohmann::json& metadata) {
  const std::string text = path_text(path);
  const std::string name = path_text(file_name_of(path).value_or(std::filesystem::path()));
  nlohmann::ordered_json row;
  row["id"] = text;
  row["name"] = name;
  row["file_name"] = name;
  row["file_path"] = text;
  row["mime"] = mime;
  row["size"] = size;
  row["modified_ms"] = modified_ms;
  row["created_at"] = std::to_string(modified_ms);
  row["metadata"] = metadata;
  return row;
}

std::optional<nlohmann::ordered_json> build_project_image_row(const Folder& project, const MediaFileEntry& entry) {
  const auto name = file_name_of(entry.relative);
  if (!name) return std::nullopt;
  const auto mime = media_mime_from_extension(entry.path);
  if (!mime) return std::nullopt;
  // The file's folder is reached beneath the project folder again, as it is now: a folder swapped for a
  // link since the walk is refused, and what is described and read is what lies inside.
  std::optional<Folder> below;
  if (const std::filesystem::path parent = entry.relative.parent_path(); !parent.empty()) {
    auto opened = project.open_beneath(parent);
    if (!opened) return std::nullopt;
    below = std::move(*opened);
  }
  const Folder& folder = below ? *below : project;
  // Looked at again as it is now, without following a link it may have become since the walk.
  const auto st = folder.status_of(name->native());
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  const auto metadata = read_history_sidecar_in(folder, entry.path);
  return project_image_row(entry.path, *mime, static_cast<std::uint64_t>(st->st_size), entry.modified_ms,
                           metadata.value_or(nullptr));
}

std::expected<nlohmann::ordered_json, std::string> list_project_media(const std::filesystem::path& folder,
                                                                      std::uint64_t limit) {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return rows;
  // The project folder is the one folder named from outside (links in its path are the user's); everything
  // below it is reached from its descriptor.
  auto project = Folder::open(folder);
  if (!project) return std::unexpected(std::string(kReadHistoryFolderFailed) + project.error().system_text());
  std::vector<MediaFileEntry> selection;
  selection.reserve(static_cast<std::size_t>(limit) + 1);
  if (auto walked = collect_media_files(*project, {}, 0, static_cast<std::size_t>(limit), selection); !walked) {
    return std::unexpected(std::move(walked.error()));
  }
  std::stable_sort(selection.begin(), selection.end(), newer);
  for (const auto& entry : selection) {
    if (auto row = build_project_image_row(*project, entry)) rows.push_back(std::move(*row));
  }
  return rows;
}

std::expected<nlohmann::ordered_json, std::string> list_project_images_task(
    const Folders& folders, AssetScope& scope, const std::optional<std::string>& output_dir,
    const std::optional<std::string>& project_name, std::optional<std::uint64_t> limit) {
  const std::filesystem::path project = resolve_project_directory(folders, output_dir, project_name);
  auto rows = run_blocking_body([project, limit] { return list_project_media(project, clamp_project_image_limit(limit)); });
  if (!rows) {
    if (rows.error().task_failed) return std::unexpected(std::string(kListTaskFailed) + rows.error().text);
    return std::unexpected(std::move(rows.error().text));
  }
  // Only rows whose file is still a regular file (not a link) inside the project folder enter the scope and
  // the answer: a subfolder swapped for a link since the walk leads nothing outside in.
  nlohmann::ordered_json allowed = nlohmann::ordered_json::array();
  for (auto& row : *rows) {
    const std::filesystem::path file = row["file_path"].get<std::string>();
    if (!is_plain_file_at(file) || !scope.allow_file_within(file, project)) continue;
    allowed.push_back(std::move(row));
  }
  return allowed;
}

}  // namespace calvisk
