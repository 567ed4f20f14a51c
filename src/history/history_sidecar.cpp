/*
 * Finds, reads and atomically replaces the JSON sidecar of a media file in the ".history-metadata"
 * folder beside it, working through an open media folder so that the sidecar folder is reached
 * without following links. Reading tries the sidecar first, then its ".bak" only while nothing
 * stands under the sidecar name, then the legacy file beside the media; a document found only in
 * the legacy file is moved in by a write. Writing holds one process-wide mutex while it makes the
 * folder, fills a temporary, publishes it over the sidecar and removes the older copies.
 */
#include "history/history_sidecar.hpp"

#include <sys/stat.h>

#include <mutex>

#include "core/file_queries.hpp"
#include "core/file_reading.hpp"
#include "core/file_writing.hpp"
#include "core/folder.hpp"
#include "core/json.hpp"
#include "history/path_text.hpp"

namespace calvisk {

namespace {

std::mutex& sidecar_write_lock() {
  static std::mutex lock;
  return lock;
}

// Builds the media's file name plus the suffix, e.g. "a.png" with ".history.json" gives
// "a.png.history.json"; a path with no file name falls back to "generated-image".
std::string sidecar_name(const std::filesystem::path& media, std::string_view suffix) {
  const auto name = file_name_of(media);
  return (name ? name->native() : std::string(kSidecarNameWithoutFile)) + std::string(suffix);
}

std::filesystem::path sidecar_in_folder(const std::filesystem::path& media, std::string_view suffix) {
  return parent_folder_of(media).value_or(".") / kSidecarFolder / sidecar_name(media, suffix);
}

// A candidate's document; none when it is not there or does not read as JSON, a failure when the process
// lacked what it takes to look.
std::expected<std::optional<nlohmann::json>, FileFailure> parse_candidate(std::expected<ReadFile, FileFailure> file) {
  if (!file) {
    // Only running out of descriptors or memory is passed up; every other open or read failure
    // counts as no candidate, so the next one is tried.
    if (file.error().out_of_resources()) return std::unexpected(std::move(file.error()));
    return std::nullopt;
  }
  auto text = file->read_all(kSidecarReadLimit);
  if (!text) {
    if (text.error().out_of_resources()) return std::unexpected(std::move(text.error()));
    return std::nullopt;
  }
  auto value = json_parse(*text);
  // Text that does not parse as JSON is treated as absent, so the search moves on to the next
  // candidate.
  if (!value) return std::nullopt;
  return std::optional<nlohmann::json>(std::move(*value));
}

bool is_regular(const std::optional<struct stat>& st) { return st && S_ISREG(st->st_mode); }

}  // namespace

std::filesystem::path history_sidecar_path(const std::filesystem::path& media) {
  return sidecar_in_folder(media, kSidecarSuffix);
}

std::filesystem::path history_sidecar_backup_path(const std::filesystem::path& media) {
  return sidecar_in_folder(media, kSidecarBackupSuffix);
}

std::filesystem::path legacy_history_sidecar_path(const std::filesystem::path& media) {
  return std::filesystem::path(media.native() + std::string(kSidecarSuffix));
}

std::optional<nlohmann::json> read_history_sidecar(const std::filesystem::path& media) {
  const auto folder = Folder::open(parent_folder_of(media).value_or("."));
  if (!folder) return std::nullopt;
  return read_history_sidecar_in(*folder, media);
}

std::optional<nlohmann::json> read_history_sidecar_in(const Folder& media_folder, const std::filesystem::path& media) {
  auto found = find_history_sidecar_in(media_folder, media);
  return found ? std::move(*found) : std::nullopt;
}

std::expected<std::optional<nlohmann::json>, FileFailure> find_history_sidecar_in(const Folder& media_folder,
                                                                                  const std::filesystem::path& media) {
  // The client never makes a sidecar or its folder as a link, so a link is someone else's and is not
  // followed out of the media's folder.
  const auto sidecars = media_folder.open_beneath(std::filesystem::path(kSidecarFolder));
  // A sidecar folder that is missing or cannot be opened falls through to the legacy file, unless
  // descriptors or memory ran out.
  if (!sidecars && sidecars.error().out_of_resources()) return std::unexpected(sidecars.error());
  const std::string name = sidecar_name(media, kSidecarSuffix);
  if (sidecars) {
    auto value = parse_candidate(sidecars->open_file(name));
    // Stops on a failure or on a parsed document; only an absent candidate lets the search go on.
    if (!value || *value) return value;
    // The ".bak" is read only when nothing at all exists under the sidecar name; a sidecar that
    // exists but cannot be read or parsed skips it.
    if (!sidecars->status_of(name)) {
      value = parse_candidate(sidecars->open_file(sidecar_name(media, kSidecarBackupSuffix)));
      if (!value || *value) return value;
    }
  }
  auto legacy = parse_candidate(media_folder.open_file(name));
  // The legacy document is written as the sidecar only when no regular sidecar file exists, so a
  // sidecar still in place is never overwritten by it; the legacy document is returned whether or
  // not that write succeeds.
  if (legacy && *legacy && !(sidecars && is_regular(sidecars->status_of(name)))) {
    (void)write_history_sidecar_in(media_folder, media, **legacy);
  }
  return legacy;
}

std::expected<void, std::string> write_history_sidecar_in(const Folder& media_folder, const std::filesystem::path& media,
                                                           const nlohmann::json& value) {
  const std::filesystem::path sidecar = history_sidecar_path(media);
  const std::filesystem::path folder_path = sidecar.parent_path();
  const std::string name = sidecar_name(media, kSidecarSuffix);
  // Held from making the folder through publishing and cleanup, so two writers never interleave on
  // the temporary, the rename or the removals.
  std::lock_guard lock(sidecar_write_lock());

  auto folder = media_folder.make_beneath(std::filesystem::path(kSidecarFolder), kUserFolderMode);
  if (!folder) {
    return std::unexpected(std::string(kSidecarFolderFailed) + path_text(folder_path) + ": " +
                           folder.error().system_text());
  }
  // The two path fields go into a copy, so the caller's value stays as it was passed; a value that
  // is not an object is written unchanged.
  nlohmann::json copy = value;
  if (copy.is_object()) {
    copy["imageFileName"] = file_name_text(media).value_or("");
    copy["imageFilePath"] = path_text(media);
  }
  // The JSON writer replaces invalid UTF-8 instead of failing, so serialising cannot fail here.
  const std::string text = json_pretty(copy);

  // The temporary is a dot-prefixed name inside the sidecar folder itself, so publishing it stays
  // within that one folder.
  auto temp = TempFile::create_in(*folder, "." + name, kHiddenTempNames);
  if (!temp) {
    return std::unexpected(std::string(kSidecarCreateFailed) + path_text(temp.error().path) + ": " +
                           temp.error().system_text());
  }
  const std::filesystem::path temp_path = temp->path();
  auto written = temp->write(text);
  if (written) written = temp->sync();
  if (!written) {
    return std::unexpected(std::string(kSidecarWriteFailed) + path_text(temp_path) + ": " +
                           written.error().system_text());
  }
  if (auto published = temp->publish(name, Publish::Replace); !published) {
    // A failure of the publish step itself is reported against the sidecar with the save text; any
    // other step that publish reports names the temporary with the commit text.
    const std::string_view head = published.error().op == FileOp::Publish ? kSidecarRenameFailed : kSidecarWriteFailed;
    const std::filesystem::path& named = published.error().op == FileOp::Publish ? sidecar : temp_path;
    return std::unexpected(std::string(head) + path_text(named) + ": " + published.error().system_text());
  }
  // Only now that the new document is in place may the older copies go.
  const std::string backup = sidecar_name(media, kSidecarBackupSuffix);
  // Anything under the ".bak" name other than a directory is removed, and a failed removal is
  // ignored because the new document is already in place.
  if (const auto st = folder->status_of(backup); st && !S_ISDIR(st->st_mode)) (void)folder->remove_file(backup);
  const std::string legacy = sidecar_name(media, kSidecarSuffix);
  // Only a regular legacy file is removed, so a link or a folder under that name beside the media
  // is left alone.
  if (is_regular(media_folder.status_of(legacy))) (void)media_folder.remove_file(legacy);
  return {};
}

std::expected<void, std::string> write_history_sidecar(const std::filesystem::path& media, const nlohmann::json& value) {
  const std::filesystem::path parent = parent_folder_of(media).value_or(".");
  // The media's own folder is obtained through Folder::make, and a failure is reported against the
  // ".history-metadata" path beneath it.
  auto folder = Folder::make(parent, kUserFolderMode);
  if (!folder) {
    return std::unexpected(std::string(kSidecarFolderFailed) + path_text(parent / kSidecarFolder) + ": " +
                           folder.error().system_text());
  }
  return write_history_sidecar_in(*folder, media, value);
}

}  // namespace calvisk
