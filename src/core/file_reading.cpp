/*
 * Opens files for reading and reads them whole, returning failures as a FileFailure with the path
 * and error number. Each open first asks the file-step hook, then uses either a plain openat or a
 * walk kept beneath a base folder: openat2, or one name at a time where openat2 is missing or
 * blocked. adopt_for_reading takes the descriptor into a ReadFile only when it is a regular file.
 * The ReadFile closes the descriptor and keeps the size and modification time seen at that moment.
 */
#include "core/file_reading.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

namespace calvisk {

namespace {

// Read only; a FIFO or a device opens at once instead of waiting for a peer, and never becomes the
// controlling terminal.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Opening failures are reported as Read steps too.
std::unexpected<FileFailure> fail(const std::filesystem::path& path, int error_number) {
  return std::unexpected(FileFailure{FileOp::Read, path, error_number});
}

int open_retrying(int dir, const char* name, int flags) noexcept {
  int fd = -1;
  do {
    fd = ::openat(dir, name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// -1 with errno set when the kernel refuses; ENOSYS when openat2 is not there at all.
int open_with_openat2(int base, const char* relative) noexcept {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(kReadFlags);
  // RESOLVE_BENEATH refuses any step out of base, and the NO_ flags refuse every symbolic or /proc
  // magic link, the last name included.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, base, relative, &how, sizeof how);
    if (fd >= 0 || errno != EINTR) return static_cast<int>(fd);
  }
}

// The same walk as openat2's, one name at a time; -1 with errno (ELOOP for a link on the way).
int open_name_by_name(int base, const std::filesystem::path& relative) noexcept {
  std::vector<std::string> names;
  for (const auto& part : relative) names.push_back(part.string());
  if (names.empty()) {
    errno = ENOENT;
    return -1;
  }
  int current = base;
  int owned = -1;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    // Any "..", even one that would stay inside, is refused with EXDEV, the error openat2 gives
    // for an escape.
    if (name == ".." || name.find('/') != std::string::npos) {
      if (owned >= 0) ::close(owned);
      errno = EXDEV;
      return -1;
    }
    const bool last = i + 1 == names.size();
    // On the way, O_DIRECTORY with O_NOFOLLOW fails a link with ENOTDIR instead of following it;
    // for the last name, O_NOFOLLOW fails it with ELOOP.
    const int flags = last ? kReadFlags | O_NOFOLLOW : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const int fd = open_retrying(current, name.c_str(), flags);
    if (fd < 0) {
      int error = errno;
      // O_DIRECTORY on a link says "not a folder": tell a link on the way from a file.
      struct stat st {};
      if (error == ENOTDIR && ::fstatat(current, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        error = ELOOP;
      }
      if (owned >= 0) ::close(owned);
      errno = error;
      return -1;
    }
    // Each step's descriptor replaces the previous one; base is never closed here.
    if (owned >= 0) ::close(owned);
    owned = fd;
    current = fd;
  }
  return owned;
}

}  // namespace

// --- FileView ---

long long FileView::read_some(std::uint64_t offset, std::span<std::uint8_t> out) const {
  for (;;) {
    const ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
    if (n >= 0) return n;
    if (errno != EINTR) return -1;
  }
}

bool FileView::read_exact(std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    // A short read continues where it stopped; reaching the end of the file before out is full
    // answers false, just as an error does.
    const long long n = read_some(offset + done, out.subspan(done));
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// --- ReadFile ---

ReadFile::ReadFile(int fd, std::filesystem::path path, const struct stat& info) noexcept
    : fd_(fd),
      path_(std::move(path)),
      size_(static_cast<std::uint64_t>(info.st_size)),
      mtime_seconds_(info.st_mtim.tv_sec),
      mtime_nanoseconds_(info.st_mtim.tv_nsec) {}

// The source is left with -1, so its destructor closes nothing.
ReadFile::ReadFile(ReadFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      size_(other.size_),
      mtime_seconds_(other.mtime_seconds_),
      mtime_nanoseconds_(other.mtime_nanoseconds_) {}

ReadFile& ReadFile::operator=(ReadFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    size_ = other.size_;
    mtime_seconds_ = other.mtime_seconds_;
    mtime_nanoseconds_ = other.mtime_nanoseconds_;
  }
  return *this;
}

ReadFile::~ReadFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::string, FileFailure> ReadFile::read_all(std::optional<std::uint64_t> limit) const {
  // Checked against the size measured at opening, so an oversized file fails before any byte is
  // read.
  if (limit && size_ > *limit) return fail(path_, EFBIG);
  if (const int injected = file_step(FileOp::Read, path_); injected != 0) return fail(path_, injected);
  std::string out;
  // Memory the process cannot have fails the read as a value like any other cause: a reader may hold a
  // lock that an exception passing through would leave broken.
  try {
    // The loop reads until pread returns 0, not up to size_, so a file changed since opening is
    // read as it is now.
    if (size_ > 0) out.reserve(static_cast<std::size_t>(size_));
    char buffer[1 << 16];
    for (std::uint64_t offset = 0;;) {
      const ssize_t n = ::pread(fd_, buffer, sizeof buffer, static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(path_, errno);
      }
      if (n == 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
      offset += static_cast<std::uint64_t>(n);
      // The file grew after it was measured.
      if (limit && out.size() > *limit) return fail(path_, EFBIG);
    }
  } catch (const std::bad_alloc&) {
    return fail(path_, ENOMEM);
  } catch (const std::length_error&) {
    // A size beyond what a std::string can hold is reported as no memory too.
    return fail(path_, ENOMEM);
  }
  return out;
}

// The descriptor is closed on each failure path, so the caller gives it up whatever the outcome.
std::expected<ReadFile, FileFailure> adopt_for_reading(int fd, std::filesystem::path path) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    return fail(path, error);
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return fail(path, kNotRegularFile);
  }
  return ReadFile(fd, std::move(path), info);
}

std::expected<ReadFile, FileFailure> open_for_reading(const std::filesystem::path& path, Links links) {
  if (const int injected = file_step(FileOp::Open, path); injected != 0) return fail(path, injected);
  // O_NOFOLLOW refuses a link only as the last name; the folders above are still reached through
  // links.
  const int fd = open_retrying(AT_FDCWD, path.c_str(), kReadFlags | (links == Links::NoFollow ? O_NOFOLLOW : 0));
  if (fd < 0) return fail(path, errno);
  return adopt_for_reading(fd, path);
}

std::expected<ReadFile, FileFailure> open_beneath(const std::filesystem::path& base,
                                                  const std::filesystem::path& relative, BeneathWalk walk) {
  const std::filesystem::path full = base / relative;
  if (const int injected = file_step(FileOp::Open, full); injected != 0) return fail(full, injected);
  // The hook sees the call even when the path is refused right after.
  if (relative.empty() || relative.is_absolute()) return fail(full, relative.empty() ? ENOENT : EXDEV);
  const int folder = open_retrying(AT_FDCWD, base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return fail(full, errno);
  int fd = -1;
  if (walk == BeneathWalk::Openat2) {
    fd = open_with_openat2(folder, relative.c_str());
    // Seccomp filters of some sandboxes answer EPERM for system calls they do not know.
    if (fd < 0 && errno != ENOSYS && errno != EPERM) {
      const int error = errno;
      ::close(folder);
      return fail(full, error);
    }
  }
  // Any other walk, or an openat2 that answers ENOSYS or EPERM, leaves fd at -1 and falls to the
  // name-by-name walk.
  if (fd < 0) fd = open_name_by_name(folder, relative);
  // errno is saved before close can change it.
  const int error = errno;
  ::close(folder);
  if (fd < 0) return fail(full, error);
  return adopt_for_reading(fd, full);
}

std::expected<std::string, FileFailure> read_file(const std::filesystem::path& path, std::optional<std::uint64_t> limit,
                                                  Links links) {
  auto file = open_for_reading(path, links);
  if (!file) return std::unexpected(std::move(file.error()));
  return file->read_all(limit);
}

}  // namespace calvisk
