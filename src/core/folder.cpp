/*
 * Opens folders and walks below them by descriptor. A named folder is opened by its path with
 * links followed, and every folder beneath it is reached from that descriptor: in one openat2 call
 * confined beneath it where the kernel allows, otherwise one O_NOFOLLOW name at a time. Each
 * Folder owns one descriptor, closed when it is destroyed or assigned over; a moved-from Folder
 * holds -1. make_beneath makes missing names with mkdirat during the same walk and then reopens
 * them. FolderListing reads entries through a fresh descriptor opened beneath the folder, and
 * failures are FileFailure values carrying the full path and errno.
 */
#include "core/folder.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "core/file_writing.hpp"

namespace calvisk {

namespace {

// Read-only, folder-only and close-on-exec; callers add O_NOFOLLOW where a final link must be
// refused.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

std::unexpected<FileFailure> fail(FileOp op, const std::filesystem::path& path, int error_number) {
  return std::unexpected(FileFailure{op, path, error_number});
}

// Retries on EINTR. On EACCES it opens again as an O_PATH descriptor, keeping only the caller's
// O_DIRECTORY and O_NOFOLLOW, so the result may serve only as the base of *at calls. On failure it
// returns -1 with errno from the last attempt.
int open_at(int dir, const char* name, int flags) noexcept {
  int fd = -1;
  do {
    fd = ::openat(dir, name, flags);
  } while (fd < 0 && errno == EINTR);
  // A folder we may write to but not list still takes files; only its flush and listing are lost then.
  if (fd < 0 && errno == EACCES) {
    do {
      fd = ::openat(dir, name, O_PATH | (flags & (O_DIRECTORY | O_NOFOLLOW)) | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
  }
  return fd;
}

// One folder `name` of `dir`, never through a link: ELOOP for a link, ENOTDIR for anything else.
int open_child_folder(int dir, const std::string& name) noexcept {
  const int fd = open_at(dir, name.c_str(), kFolderFlags | O_NOFOLLOW);
  if (fd >= 0) return fd;
  // With O_NOFOLLOW | O_DIRECTORY a final link answers ENOTDIR, just like a plain file; the lstat
  // tells the two apart so that a link reports ELOOP.
  int error = errno;
  struct stat st {};
  if (error == ENOTDIR && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    error = ELOOP;
  }
  errno = error;
  return -1;
}

// The plain names of `relative`; none (errno EXDEV) for a root or "..".
std::optional<std::vector<std::string>> names_of(const std::filesystem::path& relative) {
  // A path that starts at a root would leave this folder, so it is refused with the same EXDEV as
  // "..".
  if (relative.is_absolute() || relative.has_root_path()) {
    errno = EXDEV;
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (const auto& part : relative) {
    const std::string name = part.native();
    // Empty parts (a trailing slash yields one) and "." are skipped, so "a/./b/" gives {"a", "b"},
    // while "" or "." gives no names.
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      errno = EXDEV;
      return std::nullopt;
    }
    names.push_back(name);
  }
  return names;
}

// RESOLVE_BENEATH keeps every step under `base`, and RESOLVE_NO_SYMLINKS refuses a link anywhere
// on the way. The whole relative path is resolved in one call, retried only on EINTR.
int open_with_openat2(int base, const char* relative) noexcept {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(kFolderFlags | O_NOFOLLOW);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, base, relative, &how, sizeof how);
    if (fd >= 0 || errno != EINTR) return static_cast<int>(fd);
  }
}

}  // namespace

Folder::Folder(Folder&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

// The self-check keeps `x = std::move(x)` from closing the descriptor it would then keep.
Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<Folder, FileFailure> Folder::open(const std::filesystem::path& path) {
  // An empty path stands for the current folder, both for the open and in path().
  const std::filesystem::path dir = path.empty() ? std::filesystem::path(".") : path;
  const int fd = open_at(AT_FDCWD, dir.c_str(), kFolderFlags);
  if (fd < 0) return fail(FileOp::Open, dir, errno);
  return Folder(fd, dir);
}

std::expected<Folder, FileFailure> Folder::make(const std::filesystem::path& path, mode_t mode) {
  if (auto made = make_folders(path, mode); !made) return std::unexpected(std::move(made.error()));
  return open(path);
}

std::expected<Folder, FileFailure> Folder::open_resolved(const std::filesystem::path& path) {
  const std::filesystem::path dir = path.empty() ? std::filesystem::path(".") : path;
  // realpath follows every link once. The canonical result is then walked again from its root with
  // open_beneath, so a link placed on that path after realpath ran fails the walk instead of being
  // followed.
  char* resolved = ::realpath(dir.c_str(), nullptr);
  if (resolved == nullptr) return fail(FileOp::Open, dir, errno);
  const std::filesystem::path canonical(resolved);
  ::free(resolved);
  auto root = open(canonical.root_path());
  if (!root) return root;
  return root->open_beneath(canonical.relative_path());
}

std::expected<Folder, FileFailure> Folder::open_below(const std::filesystem::path& named,
                                                      const std::filesystem::path& relative) {
  auto base = open(named);
  if (!base) return base;
  return base->open_beneath(relative);
}

std::expected<Folder, FileFailure> Folder::make_below(const std::filesystem::path& named,
                                                      const std::filesystem::path& relative, mode_t mode) {
  auto base = make(named, mode);
  if (!base) return base;
  return base->make_beneath(relative, mode);
}

std::expected<Folder, FileFailure> Folder::open_beneath(const std::filesystem::path& relative, BeneathWalk walk) const {
  const std::filesystem::path full = path_ / relative;
  const auto names = names_of(relative);
  if (!names) return fail(FileOp::Open, full, errno);
  // An empty name list skips openat2 and falls through to the duplicate below.
  if (walk == BeneathWalk::Openat2 && !names->empty()) {
    const int fd = open_with_openat2(fd_, relative.c_str());
    if (fd >= 0) return Folder(fd, full);
    // Seccomp filters of some sandboxes answer EPERM for system calls they do not know. A final link
    // answers ENOTDIR here; the walk below tells it apart as ELOOP. A folder we may search but not list
    // answers EACCES; the walk opens it as a path descriptor, as open() does.
    if (errno != ENOSYS && errno != EPERM && errno != ENOTDIR && errno != EACCES) return fail(FileOp::Open, full, errno);
  }
  // The walk starts at this folder's own descriptor: a copy of it would cost a descriptor more.
  int current = -1;
  // Each step opens the next name from the descriptor reached so far and then closes that one, so
  // the walk holds at most two of its own descriptors at a time; fd_ is never closed here.
  for (const std::string& name : *names) {
    const int next = open_child_folder(current < 0 ? fd_ : current, name);
    // errno is saved before close, which may change it.
    const int error = errno;
    if (current >= 0) ::close(current);
    if (next < 0) return fail(FileOp::Open, full, error);
    current = next;
  }
  // With no names walked, the result is a duplicate of this folder's descriptor, because the
  // returned Folder closes its own.
  if (current < 0) current = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (current < 0) return fail(FileOp::Open, full, errno);
  return Folder(current, full);
}

std::expected<Folder, FileFailure> Folder::make_beneath(const std::filesystem::path& relative, mode_t mode) const {
  const std::filesystem::path full = path_ / relative;
  const auto names = names_of(relative);
  if (!names) return fail(FileOp::MakeFolder, full, errno);
  // Grows one name per step (path_/a, then path_/a/b) so that the file-step hook names each folder
  // about to be made.
  std::filesystem::path reached = path_;
  int current = -1;  // this folder's own descriptor until the first name is reached
  for (const std::string& name : *names) {
    const int parent = current < 0 ? fd_ : current;
    reached /= name;
    int next = open_child_folder(parent, name);
    if (next < 0 && errno == ENOENT) {
      // Only a missing name is made. The hook may fail the step before mkdirat runs, and EEXIST is
      // accepted because the reopen below checks whatever now holds the name.
      int error = file_step(FileOp::MakeFolder, reached);
      if (error == 0 && ::mkdirat(parent, name.c_str(), mode) != 0 && errno != EEXIST) error = errno;
      if (error != 0) {
        if (current >= 0) ::close(current);
        return fail(FileOp::MakeFolder, full, error);
      }
      // Whatever holds the name now is opened as a folder of its own or refused.
      next = open_child_folder(parent, name);
    }
    const int error = errno;
    if (current >= 0) ::close(current);
    if (next < 0) return fail(FileOp::MakeFolder, full, error);
    current = next;
  }
  if (current < 0) current = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (current < 0) return fail(FileOp::MakeFolder, full, errno);
  return Folder(current, full);
}

std::expected<ReadFile, FileFailure> Folder::open_file(const std::string& name) const {
  const std::filesystem::path full = path_ / name;
  // The hook is asked under the Open step, but its failure is reported as Read, like every other
  // failure of this method.
  if (const int injected = file_step(FileOp::Open, full); injected != 0) {
    return fail(FileOp::Read, full, injected);
  }
  // Only one plain name is accepted: a slash or ".." would leave the folder (EXDEV), while an
  // empty name or "." names no file (ENOENT).
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return fail(FileOp::Read, full, name.find('/') != std::string::npos || name == ".." ? EXDEV : ENOENT);
  }
  int fd = -1;
  do {
    // O_NONBLOCK keeps a FIFO from blocking the open, O_NOCTTY keeps a terminal from becoming the
    // controlling one, and O_NOFOLLOW fails a link with ELOOP.
    fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(FileOp::Read, full, errno);
  return adopt_for_reading(fd, full);
}

std::expected<std::string, FileFailure> Folder::read_file(const std::string& name,
                                                        std::optional<std::uint64_t> limit) const {
  auto file = open_file(name);
  if (!file) return std::unexpected(std::move(file.error()));
  return file->read_all(limit);
}

std::optional<struct stat> Folder::status_of(const std::string& name) const {
  struct stat st {};
  // A link is reported as the link itself, so has_regular_file is false for a link to a regular
  // file.
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

bool Folder::has_regular_file(const std::string& name) const {
  const auto st = status_of(name);
  return st && S_ISREG(st->st_mode);
}

std::expected<void, FileFailure> Folder::remove_file(const std::string& name) const {
  const std::filesystem::path full = path_ / name;
  if (const int injected = file_step(FileOp::Remove, full); injected != 0) return fail(FileOp::Remove, full, injected);
  // Without AT_REMOVEDIR, unlinkat fails for a folder instead of removing it.
  if (::unlinkat(fd_, name.c_str(), 0) != 0) return fail(FileOp::Remove, full, errno);
  return {};
}

std::expected<FolderListing, FileFailure> FolderListing::open(const Folder& folder) {
  int fd = -1;
  do {
    // Opening "." beneath the folder gives a readable description even when folder.fd() is an
    // O_PATH one, which cannot be listed.
    fd = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  // fdopendir takes over the descriptor only on success, so it is closed here only when fdopendir
  // fails. When the open itself fails, errno still holds its reason.
  DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    if (fd >= 0) ::close(fd);
    return fail(FileOp::Read, folder.path(), error);
  }
  return FolderListing(dir, folder.path());
}

FolderListing::FolderListing(FolderListing&& other) noexcept
    : dir_(std::exchange(other.dir_, nullptr)), path_(std::move(other.path_)) {}

FolderListing::~FolderListing() {
  // closedir also closes the descriptor that fdopendir took over.
  if (dir_ != nullptr) ::closedir(dir_);
}

std::expected<std::optional<FolderEntryView>, FileFailure> FolderListing::next() {
  for (;;) {
    // The hook runs before every readdir, including those whose entry is "." or ".." and is then
    // skipped.
    if (const int injected = file_step(FileOp::Read, path_); injected != 0) return fail(FileOp::Read, path_, injected);
    // readdir tells its end from its failure by errno alone.
    errno = 0;
    const dirent* entry = ::readdir(dir_);
    if (entry == nullptr) {
      if (errno != 0) return fail(FileOp::Read, path_, errno);
      return std::nullopt;
    }
    // The name points into the dirent, which the next readdir or closedir may overwrite.
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    return FolderEntryView{name, entry->d_type};
  }
}

}  // namespace calvisk
