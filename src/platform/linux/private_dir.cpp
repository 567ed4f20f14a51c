#include "platform/linux/private_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace calvisk {

std::expected<void, std::string> check_private_dir(const std::filesystem::path& dir) {
  struct stat st {};
  // lstat: a symlink planted in a shared folder must not redirect us.
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::unexpected(std::string(kFolderNotPrivate) + dir.string() + " (" + std::strerror(errno) + ")");
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) {
    return std::unexpected(std::string(kFolderNotPrivate) + dir.string());
  }
  return {};
}

std::expected<void, std::string> make_private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) {
    ::chmod(dir.c_str(), 0700);  // a strict umask may have taken bits we need
  } else if (errno != EEXIST) {
    return std::unexpected(std::string(kFolderNotCreated) + dir.string() + ": " + std::strerror(errno));
  }
  return check_private_dir(dir);
}

}  // namespace calvisk
