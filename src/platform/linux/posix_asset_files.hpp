// Opening asset files on Linux through the file layer's open beneath a folder (core/file_reading.hpp):
// openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS from the tree's folder, O_NONBLOCK so that a FIFO
// never stalls the open, then fstat of what was opened. Where the kernel (or a sandbox's system-call
// filter) lacks openat2, the same walk is made one name at a time with O_NOFOLLOW.
#pragma once

#include "platform/asset_resolver.hpp"

namespace calvisk {

class PosixAssetFiles final : public AssetFileSystem {
 public:
  enum class Walk { Openat2, OneNameAtATime };
  // Openat2 falls back to the name-by-name walk by itself when the system call is missing; tests choose.
  explicit PosixAssetFiles(Walk walk = Walk::Openat2) : walk_(walk) {}

  std::expected<std::unique_ptr<AssetFile>, AssetOpenFailure> open_beneath(
      const std::filesystem::path& base, const std::filesystem::path& relative) const override;

 private:
  Walk walk_;
};

}  // namespace calvisk
