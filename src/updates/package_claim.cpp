#include "updates/package_claim.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/file_leftovers.hpp"

namespace calvisk {

namespace {

// Read only: while any descriptor of the file is open for writing, the installer cannot be started from
// it (ETXTBSY).
constexpr int kClaimOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// The file `fd` is locked; true when `name` in the folder still leads to that very file.
bool name_leads_to(int folder_fd, const char* name, int fd) noexcept {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::fstatat(folder_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

PackageFileClaim::~PackageFileClaim() {
  if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<const PackageFileClaim> PackageFileClaim::adopt(int fd) {
  if (fd < 0) return nullptr;
  return std::shared_ptr<const PackageFileClaim>(new PackageFileClaim(fd));
}

std::shared_ptr<const PackageFileClaim> PackageFileClaim::take(const std::filesystem::path& path) {
  const std::filesystem::path folder = path.parent_path();
  const std::string name = path.filename().native();
  const int folder_fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) return nullptr;
  const int fd = ::openat(folder_fd, name.c_str(), kClaimOpenFlags);
  std::shared_ptr<const PackageFileClaim> claim;
  struct stat st {};
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
  } else if (fd >= 0) {
    claim.reset(new PackageFileClaim(fd));
    // A clean-up that holds the lock is about to remove the file, or has: either way it is lost. Where
    // the file system has no such locks for a read-only descriptor (NFS), the file stays ours unlocked
    // and no clean-up can take it either.
    if (lock_file_now(fd, path) == FileLock::Held || !name_leads_to(folder_fd, name.c_str(), fd)) claim.reset();
  }
  ::close(folder_fd);
  return claim;
}

}  // namespace calvisk
