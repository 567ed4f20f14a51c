#include "core/file_leftovers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/file_names.hpp"
#include "core/file_steps.hpp"
#include "core/random.hpp"

namespace calvisk {

namespace {

constexpr int kExamineFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

bool is_lower_hex(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::string temp_file_name(std::string_view prefix, std::string_view random, std::string_view suffix) {
  return fit_file_name(prefix, std::string(kTempMark) + std::string(random) + std::string(suffix));
}

std::optional<std::string> temp_random_part() {
  auto bytes = random_bytes(kTempRandomDigits / 2);
  if (!bytes || bytes->size() != kTempRandomDigits / 2) return std::nullopt;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : *bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

bool is_temp_suffix(std::string_view suffix) noexcept {
  for (const std::string_view known : kTempSuffixes) {
    if (suffix == known) return true;
  }
  return false;
}

bool is_marked_temp_name(std::string_view name) noexcept {
  for (const std::string_view suffix : kTempSuffixes) {
    if (!name.ends_with(suffix)) continue;
    const std::string_view head = name.substr(0, name.size() - suffix.size());
    if (head.size() < kTempMark.size() + kTempRandomDigits) continue;
    const std::string_view digits = head.substr(head.size() - kTempRandomDigits);
    if (head.substr(0, head.size() - kTempRandomDigits).ends_with(kTempMark) &&
        std::all_of(digits.begin(), digits.end(), is_lower_hex)) {
      return true;
    }
  }
  return false;
}

FileLock lock_file_now(int fd, const std::filesystem::path& path) noexcept {
  int error = 0;
  try {
    error = file_step(FileOp::Lock, path);
  } catch (...) {
    error = ENOLCK;
  }
  if (error == 0) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
  }
  if (error == 0) return FileLock::Taken;
  return error == EWOULDBLOCK ? FileLock::Held : FileLock::Unsupported;
}

int make_unnamed_file(int folder_fd, const std::filesystem::path& folder, mode_t mode) noexcept {
  int error = 0;
  try {
    error = file_step(FileOp::MakeUnnamed, folder);
  } catch (...) {
    error = EOPNOTSUPP;
  }
  if (error != 0) {
    errno = error;
    return -1;
  }
  int fd = -1;
  do {
    fd = ::openat(folder_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool makes_no_unnamed_files(int error_number) noexcept {
  // EISDIR and EINVAL: a kernel or file system that does not know O_TMPFILE; ENOENT: no /proc to reach one.
  return error_number == EOPNOTSUPP || error_number == ENOTSUP || error_number == EISDIR ||
         error_number == EINVAL || error_number == ENOSYS || error_number == ENOENT;
}

namespace {

std::string proc_path_of(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

int reopen_read_only(int fd) noexcept {
  try {
    const std::string path = proc_path_of(fd);
    int reopened = -1;
    do {
      reopened = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (reopened < 0 && errno == EINTR);
    return reopened;
  } catch (...) {
    errno = ENOMEM;
    return -1;
  }
}

int name_unnamed_file(int fd, int folder_fd, const char* name) noexcept {
  try {
    const std::string path = proc_path_of(fd);
    if (::linkat(AT_FDCWD, path.c_str(), folder_fd, name, AT_SYMLINK_FOLLOW) == 0) return 0;
    return errno;
  } catch (...) {
    return ENOMEM;
  }
}

bool makes_unnamed_files_in(int folder_fd, const std::filesystem::path& folder) noexcept {
  const int fd = make_unnamed_file(folder_fd, folder, 0600);
  if (fd < 0) return false;
  const int reopened = reopen_read_only(fd);
  ::close(fd);
  if (reopened < 0) return false;
  ::close(reopened);
  return true;
}

namespace {

// Removes the file `name` of the folder when it is a regular file of this user that no one holds the lock
// of, and has content or `empty_too`: it is locked here first, and removed only while the name still leads
// to the locked file. Every failure keeps the file.
void remove_if_abandoned(int folder_fd, const std::filesystem::path& folder, const char* name,
                         bool empty_too) noexcept {
  try {
    const std::filesystem::path path = folder / name;
    int fd = -1;
    do {
      fd = ::openat(folder_fd, name, kExamineFlags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return;
    struct stat held {};
    struct stat named {};
    // The size is read under the lock: a writer writes nothing before it holds it.
    const bool removable = ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
                           lock_file_now(fd, path) == FileLock::Taken && ::fstat(fd, &held) == 0 &&
                           (held.st_size > 0 || empty_too) &&
                           ::fstatat(folder_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                           named.st_dev == held.st_dev && named.st_ino == held.st_ino &&
                           file_step(FileOp::Remove, path) == 0;
    if (removable) (void)::unlinkat(folder_fd, name, 0);
    ::close(fd);
  } catch (...) {
  }
}

}  // namespace

void remove_abandoned_temporaries(int folder_fd, const std::filesystem::path& folder, bool unnamed_here) noexcept {
  // The listing takes a description of its own: the folder's descriptor keeps its position for others.
  const int listing_fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return;
  DIR* dir = ::fdopendir(listing_fd);
  if (dir == nullptr) {
    ::close(listing_fd);
    return;
  }
  try {
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
      if (is_marked_temp_name(entry->d_name)) names.emplace_back(entry->d_name);
    }
    for (const std::string& name : names) remove_if_abandoned(folder_fd, folder, name.c_str(), unnamed_here);
  } catch (...) {
    // Out of memory for the names: the leftovers wait for another writer.
  }
  ::closedir(dir);
}

void remove_abandoned_temporaries(const std::filesystem::path& folder) noexcept {
  const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) return;
  remove_abandoned_temporaries(folder_fd, folder, makes_unnamed_files_in(folder_fd, folder));
  ::close(folder_fd);
}

}  // namespace calvisk
