#pragma once
// Several clients may download into the same "update-downloads" folder. A client claims each package
// file it still wants (the part file while it arrives, then the checked installer until it is started
// or discarded) with an exclusive flock on a descriptor of its own; the claim ends with the descriptor,
// so a crashed client's files are free at once. The file layer's clean-up (remove_abandoned_temporaries)
// removes a part file only while it holds that same lock itself, taken without waiting, and only when the
// name still leads to the locked file.
//
// A file system without these locks (NFS for read-only descriptors) keeps every package file: nothing
// is removed that might be wanted.
//
// The lock is the file layer's (core/file_leftovers.hpp): the part file is a temporary of the layer, locked
// from its making on, and its lock descriptor becomes the claim of the published installer.
#include <filesystem>
#include <memory>
#include <string_view>

namespace calvisk {

class PackageFileClaim {
 public:
  ~PackageFileClaim();
  PackageFileClaim(const PackageFileClaim&) = delete;
  PackageFileClaim& operator=(const PackageFileClaim&) = delete;

  // Claims the file at `path` (never through a link) through a read-only descriptor, so the installer
  // can still be started from it. Null when another holder has it, or when the name no longer leads to
  // the file that was locked.
  static std::shared_ptr<const PackageFileClaim> take(const std::filesystem::path& path);
  // Takes over a read-only descriptor that already holds the lock (closed with the claim).
  static std::shared_ptr<const PackageFileClaim> adopt(int fd);

 private:
  explicit PackageFileClaim(int fd) noexcept : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace calvisk
