#include "core/file_leftovers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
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

int name_unnamed_file(int fd, int folder_fd, const std::filesystem::path& folder, const std::string& name) noexcept {
  try {
    if (const int injected = file_step(FileOp::NameUnnamed, folder / name); injected != 0) return injected;
    const std::string path = proc_path_of(fd);
    if (::linkat(AT_FDCWD, path.c_str(), folder_fd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    return errno;
  } catch (...) {
    return ENOMEM;
  }
}

bool refuses_links(int error_number) noexcept {
  // EPERM and EACCES: a security module's rule, or a file system that has no links (vfat answers EPERM);
  // the others: FUSE and network file systems without them.
  return error_number == EPERM || error_number == EACCES || error_number == EXDEV || error_number == EMLINK ||
         error_number == ENOSYS || error_number == ENOTSUP || error_number == EOPNOTSUPP;
}

namespace {

// The devices where this process was refused a link of an unnamed file, under the hook of `generation`.
struct RefusedLinks {
  std::mutex mutex;
  unsigned generation = 0;
  std::vector<dev_t> devices;
};

RefusedLinks& refused_links() {
  static RefusedLinks refused;
  return refused;
}

// The devices known to refuse links under the hook installed now (those learnt under another are
// forgotten); the caller holds the lock.
std::vector<dev_t>& refusing_devices(RefusedLinks& refused) {
  const unsigned now = file_step_hook_generation();
  if (refused.generation != now) {
    refused.generation = now;
    refused.devices.clear();
  }
  return refused.devices;
}

}  // namespace

void remember_links_refused(int folder_fd) noexcept {
  struct stat folder {};
  if (::fstat(folder_fd, &folder) != 0) return;
  try {
    RefusedLinks& refused = refused_links();
    std::lock_guard lock(refused.mutex);
    std::vector<dev_t>& devices = refusing_devices(refused);
    if (std::find(devices.begin(), devices.end(), folder.st_dev) == devices.end()) devices.push_back(folder.st_dev);
  } catch (...) {
    // Not remembered: the next temporary tries the link again.
  }
}

bool links_refused_in(int folder_fd) noexcept {
  try {
    RefusedLinks& refused = refused_links();
    std::lock_guard lock(refused.mutex);
    const std::vector<dev_t>& devices = refusing_devices(refused);
    if (devices.empty()) return false;
    struct stat folder {};
    return ::fstat(folder_fd, &folder) == 0 &&
           std::find(devices.begin(), devices.end(), folder.st_dev) != devices.end();
  } catch (...) {
    return false;
  }
}

namespace {

// True when the file was last modified `age` ago or longer (0: any file, whatever its time says).
bool modified_long_ago(const struct stat& file, std::chrono::seconds age) noexcept {
  if (age <= std::chrono::seconds::zero()) return true;
  timespec now {};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  const auto since = std::chrono::seconds(now.tv_sec - file.st_mtim.tv_sec) +
                     std::chrono::nanoseconds(now.tv_nsec - file.st_mtim.tv_nsec);
  return since >= age;
}

// Removes the file `name` of the folder when it is a regular file of this user that no one holds the lock
// of, and has content or is `empty_grace` old: it is locked here first, and removed only while the name
// still leads to the locked file. Every failure keeps the file.
void remove_if_abandoned(int folder_fd, const std::filesystem::path& folder, const char* name,
                         std::chrono::seconds empty_grace) noexcept {
  try {
    const std::filesystem::path path = folder / name;
    int fd = -1;
    do {
      fd = ::openat(folder_fd, name, kExamineFlags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return;
    struct stat held {};
    struct stat named {};
    // A young empty file may be a live writer's about to take its lock: not even the lock is tried, as a
    // writer that finds it taken starts over with another file. The size is read again under the lock: a
    // writer writes nothing before it holds it.
    const auto may_be_abandoned = [&] { return held.st_size > 0 || modified_long_ago(held, empty_grace); };
    const bool removable = ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
                           may_be_abandoned() && lock_file_now(fd, path) == FileLock::Taken &&
                           ::fstat(fd, &held) == 0 && may_be_abandoned() &&
                           ::fstatat(folder_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                           named.st_dev == held.st_dev && named.st_ino == held.st_ino &&
                           file_step(FileOp::Remove, path) == 0;
    if (removable) (void)::unlinkat(folder_fd, name, 0);
    ::close(fd);
  } catch (...) {
  }
}

}  // namespace

void remove_abandoned_temporaries(int folder_fd, const std::filesystem::path& folder,
                                  std::chrono::seconds empty_grace, std::string_view own) noexcept {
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
      if (is_marked_temp_name(entry->d_name) && entry->d_name != own) names.emplace_back(entry->d_name);
    }
    for (const std::string& name : names) remove_if_abandoned(folder_fd, folder, name.c_str(), empty_grace);
  } catch (...) {
    // Out of memory for the names: the leftovers wait for another writer.
  }
  ::closedir(dir);
}

void remove_abandoned_temporaries(const std::filesystem::path& folder, std::chrono::seconds empty_grace) noexcept {
  const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) return;
  // Whether this process could make its temporaries there unnamed is not enough to know that every writer
  // does (one refused a link makes its file by name): an empty one is given the grace.
  remove_abandoned_temporaries(folder_fd, folder, empty_grace);
  ::close(folder_fd);
}

}  // namespace calvisk
