/*
 * Stores a generation's metadata beside a saved image and keeps copies of its reference images.
 * persist_generation_history_metadata checks the image's path, decodes the reference data URLs,
 * copies them into the assets folder beside the image, writes the sidecar and settles the pending
 * record, stopping at the first failing step. prepare_generation_history_references decodes and
 * copies references before an image exists, into the project folder, and returns the list without
 * the data. Both copy through copy_history_reference_assets_into, which names each copy by the
 * SHA-256 of its bytes and rewrites the metadata's reference list by position.
 */
#include "history/history_metadata.hpp"

#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

#include "core/file_queries.hpp"
#include "core/file_writing.hpp"
#include "core/folder.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "history/file_writer.hpp"
#include "history/history_sidecar.hpp"
#include "history/media_types.hpp"
#include "history/path_text.hpp"
#include "history/pending_records.hpp"
#include "history/save_folders.hpp"

namespace calvisk {

namespace {

constexpr std::string_view kDataUrlImagePrefix = "data:image/";

// The element's name when it is text that is not blank (kept as sent), else "参考图.png".
std::string reference_name(const nlohmann::json& element) {
  // A name made only of white space counts as missing; a kept name is returned untrimmed.
  if (const auto it = element.find("name");
      it != element.end() && it->is_string() && !trim_unicode_white_space(it->get_ref<const std::string&>()).empty()) {
    return it->get<std::string>();
  }
  return std::string(kDefaultReferenceName);
}

// "dataUrl" when it is non-empty text, else "data_url" when it is; none otherwise.
std::optional<std::string> data_url_of(const nlohmann::json& element) {
  if (!element.is_object()) return std::nullopt;
  // Order matters: "dataUrl" wins, and an empty "dataUrl" falls through to "data_url".
  for (const char* key : {"dataUrl", "data_url"}) {
    if (const auto it = element.find(key); it != element.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return std::nullopt;
}

struct CheckedImage {
  Folder folder;                // the image's folder, held open: what was checked is what is written beside
  std::filesystem::path image;  // the canonical folder joined with the image's own name
};

// The image's folder made canonical and opened once, and the image's own name in it, which must be a
// regular file and not a link: the sidecar and the reference copies go beside the image the page named,
// never beside whatever a link leads to.
std::expected<CheckedImage, std::string> open_image_folder(const std::string& trimmed) {
  const std::filesystem::path given(trimmed);
  const auto name = file_name_of(given);
  const auto folder = parent_folder_of(given);
  if (!name || !folder) return std::unexpected(std::string(kPersistNotFile));
  // realpath resolves links in the folder part and returns memory the caller frees, hence the free
  // once it is copied. errno is read straight after the failing call.
  char* resolved = ::realpath(folder->c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(std::string(kPersistPathFailed) + std::strerror(errno));
  const std::filesystem::path canonical(resolved);
  ::free(resolved);
  auto opened = Folder::open(canonical);
  if (!opened) return std::unexpected(std::string(kPersistPathFailed) + opened.error().system_text());
  struct stat st {};
  // With AT_SYMLINK_NOFOLLOW, a link at the image's name is seen as a link, not as its target, and
  // is then refused as not a regular file. The lookup is relative to the folder just opened.
  if (::fstatat(opened->fd(), name->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(std::string(kPersistPathFailed) + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kPersistNotFile));
  return CheckedImage{std::move(*opened), canonical / *name};
}

}  // namespace

std::string reference_invalid_text(std::size_t n, std::string_view cause) {
  // n counts from 1, the position in the list as sent.
  return "第 " + std::to_string(n) + " 张历史参考图无效: " + std::string(cause);
}

std::string reference_missing_data_text(std::size_t n) {
  return "第 " + std::to_string(n) + " 张历史参考图缺少有效图片数据";
}

std::expected<void, std::string> copy_history_reference_assets(const Folders& folders,
                                                               const std::vector<RequestImage>& images,
                                                               const std::optional<std::string>& output_dir,
                                                               const std::optional<std::string>& project_name,
                                                               nlohmann::json& metadata) {
  // With no images nothing is made, not even the project folder.
  if (images.empty()) return {};
  const std::filesystem::path owner = resolve_project_directory(folders, output_dir, project_name);
  auto project = Folder::make(owner, kUserFolderMode);
  if (!project) {
    return std::unexpected(std::string(kReferenceFolderFailed) + path_text(owner / kHistoryAssetsFolder) + ": " +
                           project.error().system_text());
  }
  return copy_history_reference_assets_into(*project, images, metadata);
}

std::expected<void, std::string> copy_history_reference_assets_into(const Folder& owner,
                                                                    const std::vector<RequestImage>& images,
                                                                    nlohmann::json& metadata) {
  if (images.empty()) return {};
  const std::filesystem::path folder_path = owner.path() / kHistoryAssetsFolder;
  // Made relative to the open project folder's handle; folder_path serves only for messages and
  // recorded paths.
  auto folder = owner.make_beneath(std::filesystem::path(kHistoryAssetsFolder), kUserFolderMode);
  if (!folder) {
    return std::unexpected(std::string(kReferenceFolderFailed) + path_text(folder_path) + ": " +
                           folder.error().system_text());
  }
  nlohmann::json old_list = nlohmann::json::array();
  if (metadata.is_object()) {
    const auto generation = metadata.find("generation");
    if (generation != metadata.end() && generation->is_object()) {
      const auto list = generation->find("referenceImages");
      // The previous list is copied so that each old entry's other members, such as an id set by
      // the page, can be carried over by position.
      if (list != generation->end() && list->is_array()) old_list = *list;
    }
  }
  nlohmann::json new_list = nlohmann::json::array();
  for (std::size_t i = 0; i < images.size(); ++i) {
    const RequestImage& image = images[i];
    const std::string hash = sha256_hex(image.bytes);
    // A PNG reference gets a name like "<hash>.png". Equal bytes give equal names, so a repeated
    // reference is written once and shared.
    const std::string name = hash + "." + std::string(normalize_image_extension(image.mime));
    const std::filesystem::path target = folder_path / name;
    // A copy is only ever a regular file of its own: a link (or anything else) at its name is replaced.
    if (const auto st = folder->status_of(name); !st || !S_ISREG(st->st_mode) || st->st_nlink != 1) {
      if (auto written = write_file_in(*folder, name, image.bytes); !written) {
        return std::unexpected(std::string(kReferenceSaveFailed) + path_text(target) + ": " + written.error());
      }
    }
    // Merged by index: entry i starts from old entry i, or from an empty object. The fields below
    // always overwrite, and "id" is set only when missing, e.g. "reference-1" for the first image.
    nlohmann::json entry = i < old_list.size() && old_list[i].is_object() ? old_list[i] : nlohmann::json::object();
    if (!entry.contains("id")) entry["id"] = "reference-" + std::to_string(i + 1);
    const std::string path = path_text(target);
    entry["name"] = image.name;
    entry["persistedPath"] = path;
    entry["path"] = path;
    entry["thumbnailPath"] = path;
    entry["size"] = image.bytes.size();
    entry["mime"] = image.mime;
    entry["contentHash"] = hash;
    entry["copiedForHistory"] = true;
    new_list.push_back(std::move(entry));
  }
  // Without a "generation" object the copies stay on disk but the metadata is left as it was.
  if (metadata.is_object()) {
    if (const auto generation = metadata.find("generation"); generation != metadata.end() && generation->is_object()) {
      (*generation)["inputImageCount"] = images.size();
      (*generation)["referenceImages"] = std::move(new_list);
    }
  }
  return {};
}

std::expected<nlohmann::json, std::string> persist_generation_history_metadata(
    const Folders& folders, std::string_view image_path, const nlohmann::json& metadata,
    const std::optional<nlohmann::json>& reference_images) {
  const std::string trimmed(trim_unicode_white_space(image_path));
  // Only a path with a known image extension goes on; nothing on disk is touched before this
  // check.
  if (!mime_from_extension(trimmed)) return std::unexpected(std::string(kPersistNotImage));
  auto checked = open_image_folder(trimmed);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const std::filesystem::path image = checked->image;

  nlohmann::json stored = metadata.is_object() ? metadata : nlohmann::json::object();
  std::vector<RequestImage> decoded;
  if (reference_images && reference_images->is_array()) {
    // Elements without a data URL are skipped silently. A data URL that does not decode fails the
    // whole call, naming its position from 1.
    for (std::size_t n = 1; n <= reference_images->size(); ++n) {
      const nlohmann::json& element = (*reference_images)[n - 1];
      const auto url = data_url_of(element);
      if (!url) continue;
      auto image_data = decode_image_data_url(*url, reference_name(element));
      if (!image_data) return std::unexpected(reference_invalid_text(n, image_data.error()));
      decoded.push_back(std::move(*image_data));
    }
  }
  // The image's own folder as it was checked: going through a folder text would trim a name that ends in a
  // blank and lose bytes that are not UTF-8, and the copies would land in another folder.
  if (auto copied = copy_history_reference_assets_into(checked->folder, decoded, stored); !copied) {
    return std::unexpected(std::move(copied.error()));
  }
  // A historyIndexPending member the page sent back is dropped before the sidecar is written and
  // the record settled.
  stored.erase("historyIndexPending");
  // The copies come first so the sidecar records their paths, and the pending record is settled
  // only once the sidecar is written.
  if (auto written = write_history_sidecar_in(checked->folder, image, stored); !written) {
    return std::unexpected(std::move(written.error()));
  }
  if (auto settled = settle_pending_record(folders, image, stored); !settled) {
    return std::unexpected(std::move(settled.error()));
  }
  return stored;
}

std::expected<nlohmann::json, std::string> prepare_generation_history_references(
    const Folders& folders, const nlohmann::json& reference_images, const std::optional<std::string>& output_dir,
    const std::optional<std::string>& project_name, std::string_view generation_id) {
  // Unlike the persist path, a reference without an image data URL fails the call here instead of
  // being skipped.
  if (!reference_images.is_array()) return std::unexpected(std::string(kReferencesNotArray));
  if (reference_images.empty()) return nlohmann::json::array();
  std::vector<RequestImage> decoded;
  nlohmann::json entries = nlohmann::json::array();
  // Elements past kPreparedReferenceLimit are dropped without a message.
  const std::size_t count = std::min(reference_images.size(), kPreparedReferenceLimit);
  for (std::size_t n = 1; n <= count; ++n) {
    const nlohmann::json& element = reference_images[n - 1];
    const auto url = data_url_of(element);
    // The URL must start with "data:image/"; any other data URL counts as missing data.
    if (!url || url->size() < kDataUrlImagePrefix.size() || !url->starts_with(kDataUrlImagePrefix)) {
      return std::unexpected(reference_missing_data_text(n));
    }
    auto image = decode_image_data_url(*url, reference_name(element));
    if (!image) return std::unexpected(reference_invalid_text(n, image.error()));
    decoded.push_back(std::move(*image));
    nlohmann::json entry = element;
    // The stored entry keeps the element's other members but none that carry the image data or a
    // link to it; the copy step adds the copy's paths.
    for (const char* key : {"dataUrl", "data_url", "url", "src", "thumbnailSrc", "thumbnailUrl"}) entry.erase(key);
    entries.push_back(std::move(entry));
  }
  // Wrapped in a "generation" object so the copy step finds the reference list and replaces it.
  // Positions line up because every element up to count was decoded.
  nlohmann::json working = {{"generation", {{"id", generation_id}, {"referenceImages", std::move(entries)}}}};
  if (auto copied = copy_history_reference_assets(folders, decoded, output_dir, project_name, working); !copied) {
    return std::unexpected(std::move(copied.error()));
  }
  return working["generation"]["referenceImages"];
}

}  // namespace calvisk
