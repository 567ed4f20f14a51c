/*
 * Reads up to ten local image files for the pages, each as a row that carries a base64 data URL,
 * and builds the failure texts for image reads; the single-path reader reuses the list reader.
 */
#include "history/local_images.hpp"

#include "core/base64.hpp"
#include "core/file_reading.hpp"
#include "core/text.hpp"
#include "history/path_text.hpp"

namespace calvisk {

std::string image_read_cause(const FileFailure& failure) {
  // A bounded read reports a file above its limit as EFBIG, and that case is shown as "文件过大"
  // instead of the system text.
  return failure.error_number == EFBIG ? std::string(kImageFileTooLarge) : failure.system_text();
}

std::string image_read_failed_text(const std::filesystem::path& path, const FileFailure& failure) {
  return std::string(kReadImageFailed) + path_text(path) + ": " + image_read_cause(failure);
}

std::expected<nlohmann::ordered_json, std::string> read_local_images(std::span<const std::string> paths) {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  // Paths past the tenth are dropped without notice, e.g. twelve paths yield at most ten rows.
  for (const std::string& path : paths.first(std::min(paths.size(), kLocalImagePathLimit))) {
    const auto mime = mime_from_extension(path);
    // A name without a known image extension is skipped before the file is touched.
    if (!mime) continue;
    // The kind and size come from the open descriptor: a FIFO or a device under an image name neither
    // blocks the main thread nor is read.
    auto file = open_for_reading(path);
    // A path that opens as something other than a regular file is skipped; any other open failure
    // fails the whole call.
    if (!file && file.error().not_regular()) continue;
    if (!file) {
      return std::unexpected(std::string(kReadImageInfoFailed) + lossy_utf8(path) + ": " + file.error().system_text());
    }
    auto bytes = file->read_all(kLocalImageByteLimit);
    if (!bytes) return std::unexpected(image_read_failed_text(path, bytes.error()));
    nlohmann::ordered_json row;
    row["path"] = path;
    row["name"] = file_name_text(path).value_or(std::string(kLocalImageDefaultName));
    row["size"] = file->size();
    row["mime"] = *mime;
    row["data_url"] = "data:" + std::string(*mime) + ";base64," + base64_encode(*bytes);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::expected<nlohmann::ordered_json, std::string> read_local_image(const std::string& path) {
  auto rows = read_local_images(std::span<const std::string>(&path, 1));
  if (!rows) return std::unexpected(std::move(rows.error()));
  // An empty result means the one path was skipped for its extension or its kind; a failed read
  // has already returned its own text.
  if (rows->empty()) return std::unexpected(std::string(kNoLocalImageRead));
  return std::move((*rows)[0]);
}

}  // namespace calvisk
