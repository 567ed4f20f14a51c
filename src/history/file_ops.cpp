/*
 * Thin POSIX file layer that reports every failure as FileFailure{op, path, errno}. Before each
 * real system call, a nonzero number from file_step is returned as that step's failure.
 * Interrupted open, read and write calls are retried. TempFile must be used in the order create,
 * write or copy_from, sync, then publish. Publishing renames the temp file onto its target and
 * syncs the target's folder. A TempFile that is dropped without a successful publish closes and
 * unlinks its file.
 */
#include "history/file_ops.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <utility>
#include <vector>

namespace calvisk {

namespace {

std::unexpected<FileFailure> fail(FileOp op, const std::filesystem::path& path, int error_number) {
  return std::unexpected(FileFailure{op, path, error_number});
}

// Loops because write may take only part of the buffer; returns 0 on success or the errno of the
// first real failure.
int write_all(int fd, ByteView bytes) noexcept {
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

// O_CLOEXEC is always added so the descriptors do not leak into child processes.
int open_retrying(const char* path, int flags, mode_t mode = 0) noexcept {
  int fd = -1;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Errors meaning renameat2 or its flag is not available here, as opposed to a real failure such as
// EEXIST.
bool no_rename_flags(int error_number) {
  return error_number == EINVAL || error_number == ENOSYS || error_number == ENOTSUP || error_number == EOPNOTSUPP;
}

// Errors meaning this file system or folder will not take another hard link; any other link error
// is returned as is.
bool no_hard_links(int error_number) {
  return error_number == EPERM || error_number == ENOSYS || error_number == ENOTSUP || error_number == EOPNOTSUPP ||
         error_number == EMLINK;
}

// Gives `temp` the name `target` only when that name is free. RENAME_NOREPLACE does it in one step; file
// systems without it get a hard link, and those without links an exclusive placeholder that the rename
// then replaces.
int publish_no_replace(const std::filesystem::path& temp, const std::filesystem::path& target) noexcept {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (!no_rename_flags(errno)) return errno;
  // On success the link holds the name and the temp name is dropped. If the target already exists,
  // link fails with EEXIST, which is returned.
  if (::link(temp.c_str(), target.c_str()) == 0) {
    ::unlink(temp.c_str());
    return 0;
  }
  if (!no_hard_links(errno)) return errno;
  // The exclusive create claims the name first, so an existing target fails with EEXIST here,
  // before the rename could replace it.
  const int placeholder = open_retrying(target.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (placeholder < 0) return errno;
  ::close(placeholder);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(target.c_str());
    return error;
  }
  return 0;
}

}  // namespace

// Creates each missing component in turn. For "a/b/c" with only "a" present, it makes "a/b", then
// "a/b/c". Failures name the whole dir, not the component. EEXIST on a non-folder is reported as
// ENOTDIR, while a folder made concurrently counts as success.
std::expected<void, FileFailure> make_folders(const std::filesystem::path& dir, mode_t mode) {
  if (dir.empty() || is_folder_at(dir)) return {};
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (is_folder_at(partial)) continue;
    if (const int injected = file_step(FileOp::MakeFolder, partial); injected != 0) {
      return fail(FileOp::MakeFolder, dir, injected);
    }
    if (::mkdir(partial.c_str(), mode) != 0 && !(errno == EEXIST && is_folder_at(partial))) {
      return fail(FileOp::MakeFolder, dir, errno == EEXIST ? ENOTDIR : errno);
    }
  }
  return {};
}

// Names look like base + "." + pid + "-" + counter + suffix, for example "cap.4242-0.tmp" for
// suffix ".tmp". The counter is process-wide and atomic, so threads never pick the same name.
std::expected<TempFile, FileFailure> TempFile::create(const std::filesystem::path& folder, std::string_view base,
                                                      std::string_view suffix) {
  static std::atomic<std::uint64_t> counter{0};
  const std::filesystem::path dir = folder.empty() ? std::filesystem::path(".") : folder;
  for (;;) {
    const std::string name = std::string(base) + "." + std::to_string(::getpid()) + "-" +
                             std::to_string(counter.fetch_add(1)) + std::string(suffix);
    std::filesystem::path path = dir / name;
    if (const int injected = file_step(FileOp::CreateTemp, path); injected != 0) {
      return fail(FileOp::CreateTemp, path, injected);
    }
    const int fd = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) return TempFile(std::move(path), fd);
    // A leftover of an earlier process with our pid: take the next number.
    if (errno != EEXIST) return fail(FileOp::CreateTemp, path, errno);
  }
}

// The moved-from object ends with no descriptor and done_ set, so its destructor neither closes
// nor unlinks.
TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), done_(std::exchange(other.done_, true)) {}

TempFile::~TempFile() { discard(); }

// Can be called repeatedly: the descriptor is closed once, and the unlink happens only until done_
// is set.
void TempFile::discard() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!done_) {
    done_ = true;
    ::unlink(path_.c_str());
  }
}

std::expected<void, FileFailure> TempFile::write(ByteView bytes) {
  if (const int injected = file_step(FileOp::Write, path_); injected != 0) return fail(FileOp::Write, path_, injected);
  // After sync the descriptor is gone, so a write after sync fails with EBADF.
  if (fd_ < 0) return fail(FileOp::Write, path_, EBADF);
  if (const int error = write_all(fd_, bytes); error != 0) return fail(FileOp::Write, path_, error);
  return {};
}

std::expected<void, FileFailure> TempFile::copy_from(const std::filesystem::path& source) {
  if (const int injected = file_step(FileOp::Read, source); injected != 0) return fail(FileOp::Read, source, injected);
  const int in = open_retrying(source.c_str(), O_RDONLY);
  if (in < 0) return fail(FileOp::Read, source, errno);
  // Each 1 MiB chunk goes through write, so a write failure leaves the source closed and returns
  // that failure.
  std::vector<std::uint8_t> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(in);
      return fail(FileOp::Read, source, error);
    }
    if (n == 0) break;
    if (auto written = write(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n))); !written) {
      ::close(in);
      return written;
    }
  }
  ::close(in);
  return {};
}

std::expected<void, FileFailure> TempFile::sync() {
  if (const int injected = file_step(FileOp::Sync, path_); injected != 0) return fail(FileOp::Sync, path_, injected);
  if (fd_ < 0) return fail(FileOp::Sync, path_, EBADF);
  // The descriptor is taken out before close, so no later call can close it twice. An EINTR from
  // close is treated as success.
  if (::fsync(fd_) != 0) return fail(FileOp::Sync, path_, errno);
  // close can report a failed write-back on some file systems; after fsync it is still worth hearing.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) return fail(FileOp::Sync, path_, errno);
  return {};
}

std::expected<void, FileFailure> TempFile::publish(const std::filesystem::path& target, Publish mode) {
  if (const int injected = file_step(FileOp::Publish, target); injected != 0) {
    discard();
    return fail(FileOp::Publish, target, injected);
  }
  // Publish requires a prior sync: an open descriptor means unsynced data, so the temp file is
  // discarded and EBADF returned.
  if (fd_ >= 0) {
    discard();
    return fail(FileOp::Publish, target, EBADF);
  }
  int error = 0;
  // Replace overwrites any existing target; the other mode goes through publish_no_replace and
  // fails on a taken name.
  if (mode == Publish::Replace) {
    if (::rename(path_.c_str(), target.c_str()) != 0) error = errno;
  } else {
    error = publish_no_replace(path_, target);
  }
  if (error != 0) {
    discard();
    return fail(FileOp::Publish, target, error);
  }
  // Set only after the rename, so the destructor does not unlink a temp name that no longer
  // belongs to this file.
  done_ = true;
  auto folder = parent_folder_of(target);
  // Syncs the folder so the new entry itself is durable. A target with no parent syncs ".".
  return sync_folder(folder.value_or("."));
}

std::expected<std::string, FileFailure> read_file(const std::filesystem::path& path,
                                                  std::optional<std::uint64_t> limit) {
  if (const int injected = file_step(FileOp::Read, path); injected != 0) return fail(FileOp::Read, path, injected);
  const int fd = open_retrying(path.c_str(), O_RDONLY);
  if (fd < 0) return fail(FileOp::Read, path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return fail(FileOp::Read, path, error);
  }
  // A known size over the limit fails before reading. The running total check below also catches
  // files that grow, or whose stat size is 0, for example with limit 10 and a 12-byte file.
  if (limit && static_cast<std::uint64_t>(st.st_size) > *limit) {
    ::close(fd);
    return fail(FileOp::Read, path, EFBIG);
  }
  std::string out;
  if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return fail(FileOp::Read, path, error);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    if (limit && out.size() > *limit) {
      ::close(fd);
      return fail(FileOp::Read, path, EFBIG);
    }
  }
  ::close(fd);
  return out;
}

std::expected<void, FileFailure> remove_file(const std::filesystem::path& path) {
  if (const int injected = file_step(FileOp::Remove, path); injected != 0) return fail(FileOp::Remove, path, injected);
  if (::unlink(path.c_str()) != 0) return fail(FileOp::Remove, path, errno);
  return {};
}

std::expected<void, FileFailure> sync_folder(const std::filesystem::path& folder) {
  if (const int injected = file_step(FileOp::SyncFolder, folder); injected != 0) {
    return fail(FileOp::SyncFolder, folder, injected);
  }
  const int fd = open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return fail(FileOp::SyncFolder, folder, errno);
  int error = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  // Some file systems refuse fsync on a folder (EINVAL) or are read-only (EROFS); neither counts
  // as a failure.
  if (error == EINVAL || error == EROFS) error = 0;
  if (error != 0) return fail(FileOp::SyncFolder, folder, error);
  return {};
}

// Both paths must stat (following links) and resolve to the same device and inode. A missing path
// gives false.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool is_regular_file_at(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_folder_at(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// lstat, unlike the two checks above, so a dangling symbolic link still counts as existing.
bool exists_at(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// "/" and "" have no parent; "b" gives "."; "/a" gives "/".
std::optional<std::filesystem::path> parent_folder_of(const std::filesystem::path& path) {
  if (path.empty() || path == path.root_path()) return std::nullopt;
  std::filesystem::path parent = path.parent_path();
  // "a/b/" has the parent "a", as "a/b" does.
  if (!path.has_filename() && path.has_parent_path()) parent = parent.parent_path();
  if (parent.empty()) return std::filesystem::path(".");
  return parent;
}

}  // namespace calvisk
