/*
 * Finds a packed file by exact path with a linear scan over the table, then inflates its zstd
 * frame into a buffer sized from the file's recorded raw size.
 */
#include "platform/linux/gtk_asset_bundle.hpp"

#include <zstd.h>

namespace calvisk::gtk {

const PackedFile* AssetBundle::find(std::string_view path) const {
  for (const auto& f : files_) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

std::expected<std::vector<std::uint8_t>, std::string> AssetBundle::read(const PackedFile& file) const {
  std::vector<std::uint8_t> out(file.raw_size);
  const std::size_t n = ZSTD_decompress(out.data(), out.size(), file.data, file.size);
  if (ZSTD_isError(n)) return std::unexpected(std::string("bundle file damaged: ") + ZSTD_getErrorName(n));
  // Trims the buffer to the bytes actually written.
  out.resize(n);
  return out;
}

}  // namespace calvisk::gtk
