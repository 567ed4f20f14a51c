/*
 * Opens a file beneath a base folder through the file layer's open_beneath, using the walk chosen
 * at construction. The result is wrapped as an AssetFile that reads sequentially from a running
 * offset. File-layer failures are mapped onto AssetOpenFailure kinds.
 */
#include "platform/linux/posix_asset_files.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/file_reading.hpp"

namespace calvisk {

namespace {

class LayerFile final : public AssetFile {
 public:
  explicit LayerFile(ReadFile file) : file_(std::move(file)) {}
  std::uint64_t size() const override { return file_.size(); }
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer) override {
    // Each read is positional at offset_ and advances the offset by the count returned, so a short
    // read or end of file moves it less. A negative count returns errno's text and leaves the
    // offset unchanged.
    const long long n = file_.view().read_some(offset_, buffer);
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    offset_ += static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
  }

 private:
  ReadFile file_;
  std::uint64_t offset_ = 0;
};

AssetOpenFailure failure_of(const FileFailure& failure) {
  // A non-regular file is classed before errno is looked at.
  if (failure.not_regular()) return AssetOpenFailure::NotRegular;
  switch (failure.error_number) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
      return AssetOpenFailure::Missing;
    case ELOOP:  // a link where none may be
    case EXDEV:  // a way out of the base folder
      return AssetOpenFailure::Link;
    default:
      return AssetOpenFailure::Unreadable;
  }
}

}  // namespace

std::expected<std::unique_ptr<AssetFile>, AssetOpenFailure> PosixAssetFiles::open_beneath(
    const std::filesystem::path& base, const std::filesystem::path& relative) const {
  // An empty or absolute relative path is refused as missing before anything is opened.
  if (relative.empty() || relative.is_absolute()) return std::unexpected(AssetOpenFailure::Missing);
  auto file = calvisk::open_beneath(base, relative,
                                    walk_ == Walk::Openat2 ? BeneathWalk::Openat2 : BeneathWalk::OneNameAtATime);
  if (!file) return std::unexpected(failure_of(file.error()));
  return std::make_unique<LayerFile>(std::move(*file));
}

}  // namespace calvisk
