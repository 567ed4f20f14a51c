#include "history/local_images.hpp"

#include <sys/stat.h>

#include <cstring>

#include "core/base64.hpp"
#include "core/text.hpp"
#include "history/file_ops.hpp"
#include "history/path_text.hpp"

namespace calvisk {

std::expected<nlohmann::ordered_json, std::string> read_local_images(std::span<const std::string> paths) {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const std::string& path : paths.first(std::min(paths.size(), kLocalImagePathLimit))) {
    const auto mime = mime_from_extension(path);
    if (!mime) continue;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return std::unexpected(std::string(kReadImageInfoFailed) + lossy_utf8(path) + ": " + std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) continue;
    if (static_cast<std::uint64_t>(st.st_size) > kLocalImageByteLimit) {
      return std::unexpected(std::string(kReadImageFailed) + lossy_utf8(path) + ": " + std::string(kImageFileTooLarge));
    }
    auto bytes = read_file(path, kLocalImageByteLimit);
    if (!bytes) {
      const std::string cause =
          bytes.error().error_number == EFBIG ? std::string(kImageFileTooLarge) : bytes.error().system_text();
      return std::unexpected(std::string(kReadImageFailed) + lossy_utf8(path) + ": " + cause);
    }
    nlohmann::ordered_json row;
    row["path"] = path;
    row["name"] = file_name_text(path).value_or(std::string(kLocalImageDefaultName));
    row["size"] = static_cast<std::uint64_t>(st.st_size);
    row["mime"] = *mime;
    row["data_url"] = "data:" + std::string(*mime) + ";base64," + base64_encode(*bytes);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::expected<nlohmann::ordered_json, std::string> read_local_image(const std::string& path) {
  auto rows = read_local_images(std::span<const std::string>(&path, 1));
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::unexpected(std::string(kNoLocalImageRead));
  return std::move((*rows)[0]);
}

}  // namespace calvisk
