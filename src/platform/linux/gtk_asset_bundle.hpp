// The pages compiled into the program: a table made at build time by scripts/pack_assets.cpp, each file
// compressed with zstd, looked up by its path inside the bundle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace calvisk::gtk {

struct PackedFile {
  std::string_view path;  // relative, with '/' separators: "index.html", "assets/app.js"
  std::string_view content_type;
  const unsigned char* data;  // zstd frame
  std::size_t size;
  std::size_t raw_size;
};

class AssetBundle {
 public:
  AssetBundle() = default;
  explicit AssetBundle(std::span<const PackedFile> files) : files_(files) {}

  const PackedFile* find(std::string_view path) const;
  // The file's bytes, decompressed.
  std::expected<std::vector<std::uint8_t>, std::string> read(const PackedFile& file) const;
  std::span<const PackedFile> files() const { return files_; }

 private:
  std::span<const PackedFile> files_;
};

// The application's pages (dist/) and its icons (icons/), generated at build time.
std::span<const PackedFile> app_bundle();
std::span<const PackedFile> app_icons();

}  // namespace calvisk::gtk
