// Serving a local file by asset address: the requested path is placed in the asset scope by its text
// alone, and the file is then opened beneath its tree without following any link and without blocking
// on anything but a regular file. What is served is what was opened, so an entry of the tree swapped for a
// link or a FIFO between the check and the open cannot lead out of the scope or stall the caller.
// Platform-neutral: the opening itself is an AssetFileSystem (platform/linux/posix_asset_files.hpp).
// The work touches the disk and may block on a slow mount: callers run it off the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/asset_scope.hpp"

namespace calvisk {

// An opened regular file, read from the start to the end.
class AssetFile {
 public:
  virtual ~AssetFile() = default;
  // The size when it was opened.
  virtual std::uint64_t size() const = 0;
  // Up to buffer.size() bytes; 0 at the end.
  virtual std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer) = 0;
};

enum class AssetOpenFailure {
  Missing,     // no such entry, or a folder on the way is none
  Link,        // a link on the way, or a way out of `base`
  NotRegular,  // a folder, a FIFO, a device or a socket
  Unreadable,  // anything else: rights, I/O
};

class AssetFileSystem {
 public:
  virtual ~AssetFileSystem() = default;
  // Opens the folder `base` (links followed as usual) and then `relative` beneath it, following no link
  // below `base` and never waiting on the entry; only a regular file is answered.
  virtual std::expected<std::unique_ptr<AssetFile>, AssetOpenFailure> open_beneath(
      const std::filesystem::path& base, const std::filesystem::path& relative) const = 0;
};

// Why a request is not served, as the scheme answers it.
enum class AssetRefusal {
  BadAddress,    // 400: not an absolute path
  OutsideScope,  // 403: outside the scope, or reached through a link
  NotFound,      // 404: nothing to serve at a place inside the scope
};

class AssetResolver {
 public:
  // Both must outlive the resolver.
  AssetResolver(const AssetScope& scope, const AssetFileSystem& files) : scope_(scope), files_(files) {}

  // The file at the absolute, percent-decoded `path` of an asset address.
  std::expected<std::unique_ptr<AssetFile>, AssetRefusal> open(std::string_view path) const;

  // For tests: runs after the path has been placed in the scope and before the file is opened.
  void set_before_open(std::function<void()> hook) { before_open_ = std::move(hook); }

 private:
  const AssetScope& scope_;
  const AssetFileSystem& files_;
  std::function<void()> before_open_;
};

}  // namespace calvisk
