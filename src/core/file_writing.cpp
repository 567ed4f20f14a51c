#include "core/file_writing.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <utility>
#include <vector>

#include "core/file_queries.hpp"
#include "core/folder.hpp"

namespace calvisk {

namespace {

// The line written when a published file's folder cannot be flushed: the file is saved all the same.
constexpr std::string_view kFolderSyncFailedLog = "calvisk: saved, but the folder could not be flushed: ";

// New temporaries that could not be locked before the creation gives up.
constexpr int kUnlockedTries = 3;
// New files taken away before their lock (removed or replaced by something outside the client) before the
// creation gives up: no writer of ours does that, so only a folder something keeps emptying gets there.
constexpr int kTakenAwayTries = 64;
// Names found taken before the creation gives up: far more than something planting at each name as it
// appears can make a writer try, so only a file system that answers every name taken gets there.
constexpr int kTakenNameTries = 4096;

std::unexpected<FileFailure> fail(FileOp op, const std::filesystem::path& path, int error_number) {
  return std::unexpected(FileFailure{op, path, error_number});
}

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

int pwrite_all(int fd, ByteView bytes, std::uint64_t offset) noexcept {
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  auto at = static_cast<off_t>(offset);
  while (left > 0) {
    const ssize_t n = ::pwrite(fd, p, left, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    p += n;
    left -= static_cast<std::size_t>(n);
    at += n;
  }
  return 0;
}

// A description of the folder of its own (`path` from `at`): it is the temporary's for its whole life.
int open_folder_at(int at, const char* path) noexcept {
  int fd = -1;
  do {
    fd = ::openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  // A folder we may write to but not list still takes files; only its flush is lost then.
  if (fd < 0 && errno == EACCES) fd = ::openat(at, path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd;
}

// True while `name` in the folder leads to the file described by `made`.
bool name_leads_to(int folder_fd, const std::string& name, const struct stat& made) noexcept {
  struct stat named {};
  return ::fstatat(folder_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == made.st_dev &&
         named.st_ino == made.st_ino;
}

int create_exclusive_at(int folder_fd, const std::string& name, mode_t mode) noexcept {
  int fd = -1;
  do {
    fd = ::openat(folder_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool no_rename_flags(int error_number) {
  return error_number == EINVAL || error_number == ENOSYS || error_number == ENOTSUP || error_number == EOPNOTSUPP;
}

// Gives `from` the name `to` (`target` in the folder) only when that name is free. RENAME_NOREPLACE does
// it in one step; file systems without it get a hard link, and those without links an exclusive
// placeholder that the rename then replaces. That rename passes the Publish step once more, so that a test
// can fail it with the placeholder in place.
int rename_no_replace(int folder_fd, const char* from, const char* to, const std::filesystem::path& target) {
  if (::renameat2(folder_fd, from, folder_fd, to, RENAME_NOREPLACE) == 0) return 0;
  if (!no_rename_flags(errno)) return errno;
  if (::linkat(folder_fd, from, folder_fd, to, 0) == 0) {
    ::unlinkat(folder_fd, from, 0);
    return 0;
  }
  if (!refuses_links(errno)) return errno;
  const int placeholder = ::openat(folder_fd, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (placeholder < 0) return errno;
  struct stat made {};
  const bool known = ::fstat(placeholder, &made) == 0;
  int error = file_step(FileOp::Publish, target);
  if (error == 0 && ::renameat(folder_fd, from, folder_fd, to) != 0) error = errno;
  if (error != 0) {
    // Only our placeholder goes: a file put under the name meanwhile is someone else's. Held open until
    // then, so that no new file can take its inode number and pass for it.
    if (known && name_leads_to(folder_fd, to, made)) ::unlinkat(folder_fd, to, 0);
  }
  ::close(placeholder);
  return error;
}

// 0, or the errno of a flush that the file system could have made.
int flush_folder(int folder_fd) noexcept {
  if (::fsync(folder_fd) == 0) return 0;
  // Some file systems cannot sync a folder; the entries are as durable as they get there.
  return errno == EINVAL || errno == EROFS ? 0 : errno;
}

}  // namespace

// --- TempFile ---

TempFile::TempFile(int folder_fd, std::filesystem::path folder, std::string name, int fd, int lock_fd) noexcept
    : folder_fd_(folder_fd), folder_(std::move(folder)), name_(std::move(name)), fd_(fd), lock_fd_(lock_fd),
      done_(false) {
  path_ = folder_ / name_;
}

std::expected<TempFile, FileFailure> TempFile::create(const std::filesystem::path& folder, std::string_view prefix,
                                                      const TempNames& names, mode_t mode) {
  const std::filesystem::path dir = folder.empty() ? std::filesystem::path(".") : folder;
  const int folder_fd = open_folder_at(AT_FDCWD, dir.c_str());
  if (folder_fd < 0) return fail(FileOp::CreateTemp, dir, errno);
  return create_at(folder_fd, dir, prefix, names, mode);
}

std::expected<TempFile, FileFailure> TempFile::create_in(const Folder& folder, std::string_view prefix,
                                                         const TempNames& names, mode_t mode) {
  const int folder_fd = open_folder_at(folder.fd(), ".");
  if (folder_fd < 0) return fail(FileOp::CreateTemp, folder.path(), errno);
  return create_at(folder_fd, folder.path(), prefix, names, mode);
}

namespace {

// A new temporary: its name, its descriptor for writing and the read-only one that holds its lock; or the
// error number that ended the making (with the name tried last).
struct MadeTemp {
  std::string name;
  int fd = -1;
  int lock_fd = -1;
  int error = 0;
  bool link_refused = false;  // the error is the system's refusal to link an unnamed file
};

// A fresh random name; false with `made.error` set when there is none.
bool choose_name(MadeTemp& made, std::string_view prefix, const TempNames& names) {
  const auto random = temp_random_part();
  if (!random) {
    made.error = EAGAIN;
    return false;
  }
  made.name = temp_file_name(prefix, *random, names.suffix);
  return true;
}

// The next random name, past the hook's CreateTemp step; false with `made.error` set when there is none.
bool next_name(MadeTemp& made, const std::filesystem::path& dir, std::string_view prefix, const TempNames& names) {
  if (!choose_name(made, prefix, names)) return false;
  made.error = file_step(FileOp::CreateTemp, dir / made.name);
  return made.error == 0;
}

// A new file without a name and the read-only description of its own that is to hold its lock (so that
// the lock outlives the writing one). Neither, without an error, where this process makes no unnamed files
// in the folder.
struct UnnamedTemp {
  int fd = -1;
  int lock_fd = -1;
  int error = 0;
};

UnnamedTemp make_unnamed_temp(int folder_fd, const std::filesystem::path& dir, mode_t mode) {
  UnnamedTemp made;
  made.fd = make_unnamed_file(folder_fd, dir, mode);
  if (made.fd < 0) {
    made.error = makes_no_unnamed_files(errno) ? 0 : errno;
    return made;
  }
  made.lock_fd = reopen_read_only(made.fd);
  if (made.lock_fd < 0) {
    made.error = makes_no_unnamed_files(errno) ? 0 : errno;
    ::close(std::exchange(made.fd, -1));
  }
  return made;
}

// The unnamed file locked, and only then linked under its name: no clean-up ever sees it unlocked. A taken
// name (the names cannot be guessed ahead, but may be planted as they appear) is followed by the next one,
// up to kTakenNameTries. `made` holds the name chosen first. A refused link leaves the name tried last
// unused, for the file to be made by it.
MadeTemp name_when_locked(int folder_fd, const std::filesystem::path& dir, std::string_view prefix,
                          const TempNames& names, UnnamedTemp unnamed, MadeTemp made) {
  int error = file_step(FileOp::CreateTemp, dir / made.name);
  // No one else can reach the file yet: only a hook answers Held here.
  if (error == 0 && lock_file_now(unnamed.lock_fd, dir / made.name) == FileLock::Held) error = EWOULDBLOCK;
  int taken = 0;
  while (error == 0) {
    error = name_unnamed_file(unnamed.fd, folder_fd, dir, made.name);
    if (error == 0) {
      made.fd = unnamed.fd;
      made.lock_fd = unnamed.lock_fd;
      made.error = 0;
      return made;
    }
    if (error == EEXIST) {
      if (++taken < kTakenNameTries) error = next_name(made, dir, prefix, names) ? 0 : made.error;
    } else {
      made.link_refused = refuses_links(error);
    }
  }
  // Unnamed still: closing it is its end.
  ::close(unnamed.fd);
  ::close(unnamed.lock_fd);
  made.error = error;
  return made;
}

// Made by its name (where the folder makes no unnamed files, or links none) and locked right after; until
// then it is empty, and a clean-up leaves an empty file younger than kEmptyTempGrace alone
// (core/file_leftovers.hpp). `first_name`, when not empty, has passed the CreateTemp step already and is
// tried first. A taken name is followed by the next one, up to kTakenNameTries, and so is a new file taken
// away before its lock (removed, or replaced by another file), up to kTakenAwayTries. A file made that cannot be locked is
// removed again; after a few of those the reason is the answer (a umask without the owner's read bit, no
// descriptor left), as another name would meet it too.
MadeTemp make_named_then_locked(int folder_fd, const std::filesystem::path& dir, std::string_view prefix,
                                const TempNames& names, mode_t mode, std::string first_name) {
  MadeTemp made;
  made.name = std::move(first_name);
  bool given = !made.name.empty();
  int unlocked = 0;
  int taken_away = 0;
  int taken = 0;
  while (std::exchange(given, false) || next_name(made, dir, prefix, names)) {
    const int fd = create_exclusive_at(folder_fd, made.name, mode);
    if (fd < 0) {
      made.error = errno;
      if (made.error == EEXIST && ++taken < kTakenNameTries) continue;
      return made;
    }
    int lock_fd = -1;
    do {
      lock_fd = ::openat(folder_fd, made.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (lock_fd < 0 && errno == EINTR);
    int lock_error = lock_fd < 0 ? errno : 0;
    struct stat created {};
    struct stat locked {};
    const bool made_known = ::fstat(fd, &created) == 0;
    if (lock_error == 0 && !made_known) lock_error = errno;
    const bool ours = lock_error == 0 && ::fstat(lock_fd, &locked) == 0 && created.st_dev == locked.st_dev &&
                      created.st_ino == locked.st_ino &&
                      lock_file_now(lock_fd, dir / made.name) != FileLock::Held &&
                      name_leads_to(folder_fd, made.name, created);
    if (ours) {
      made.fd = fd;
      made.lock_fd = lock_fd;
      made.error = 0;
      return made;
    }
    // Removed here only while the name still leads to the file made: a file renamed onto it meanwhile is
    // someone else's.
    const bool still_named = made_known && name_leads_to(folder_fd, made.name, created);
    if (still_named) ::unlinkat(folder_fd, made.name.c_str(), 0);
    ::close(fd);
    if (lock_fd >= 0) ::close(lock_fd);
    if (made_known && !still_named) {
      if (++taken_away >= kTakenAwayTries) {
        made.error = ENOENT;
        return made;
      }
    } else if (++unlocked >= kUnlockedTries) {
      made.error = lock_error != 0 ? lock_error : EAGAIN;
      return made;
    }
  }
  return made;
}

}  // namespace

std::expected<TempFile, FileFailure> TempFile::create_at(int folder_fd, const std::filesystem::path& dir,
                                                         std::string_view prefix, const TempNames& names,
                                                         mode_t mode) {
  // A suffix the clean-up does not know would leave a killed writer's file for ever.
  if (!is_temp_suffix(names.suffix)) {
    ::close(folder_fd);
    return fail(FileOp::CreateTemp, dir / std::string(prefix), EINVAL);
  }
  MadeTemp made;
  // Named ahead, so that a failure names the file it was to be.
  if (!choose_name(made, prefix, names)) {
    ::close(folder_fd);
    return fail(FileOp::CreateTemp, dir / std::string(prefix), made.error);
  }
  // A device known to refuse the link is spared the attempt (and a security module's log the refusal).
  const UnnamedTemp unnamed = links_refused_in(folder_fd) ? UnnamedTemp{} : make_unnamed_temp(folder_fd, dir, mode);
  if (unnamed.error != 0) {
    ::close(folder_fd);
    return fail(FileOp::CreateTemp, dir / made.name, unnamed.error);
  }
  std::string first_name;
  if (unnamed.fd >= 0) {
    made = name_when_locked(folder_fd, dir, prefix, names, unnamed, std::move(made));
    if (made.fd >= 0) {
      // Only now that the link is made: a refused one makes this a folder of files made by name, where an
      // empty one may be a live writer's. Where temporaries are made unnamed no live writer's file is seen
      // unlocked, so an empty leftover goes at once. Our own is passed by.
      remove_abandoned_temporaries(folder_fd, dir, std::chrono::seconds::zero(), made.name);
      return TempFile(folder_fd, dir, std::move(made.name), made.fd, made.lock_fd);
    }
    if (!made.link_refused) {
      ::close(folder_fd);
      return fail(FileOp::CreateTemp, dir / made.name, made.error);
    }
    remember_links_refused(folder_fd);
    first_name = std::move(made.name);
  }
  // Before our own file has a name, so that the clean-up never even looks at it.
  remove_abandoned_temporaries(folder_fd, dir, kEmptyTempGrace);
  made = make_named_then_locked(folder_fd, dir, prefix, names, mode, std::move(first_name));
  if (made.fd < 0) {
    ::close(folder_fd);
    return fail(FileOp::CreateTemp, dir / made.name, made.error);
  }
  return TempFile(folder_fd, dir, std::move(made.name), made.fd, made.lock_fd);
}

TempFile::TempFile(TempFile&& other) noexcept
    : folder_fd_(std::exchange(other.folder_fd_, -1)),
      folder_(std::move(other.folder_)),
      name_(std::move(other.name_)),
      path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      dirty_(other.dirty_),
      done_(std::exchange(other.done_, true)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    discard();
    close_descriptors();
    folder_fd_ = std::exchange(other.folder_fd_, -1);
    folder_ = std::move(other.folder_);
    name_ = std::move(other.name_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    lock_fd_ = std::exchange(other.lock_fd_, -1);
    dirty_ = other.dirty_;
    done_ = std::exchange(other.done_, true);
  }
  return *this;
}

TempFile::~TempFile() {
  discard();
  close_descriptors();
}

void TempFile::close_descriptors() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (lock_fd_ >= 0) ::close(std::exchange(lock_fd_, -1));
  if (folder_fd_ >= 0) ::close(std::exchange(folder_fd_, -1));
}

int TempFile::release_lock() noexcept { return std::exchange(lock_fd_, -1); }

void TempFile::discard() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!done_) {
    done_ = true;
    // Removed while still locked, so no clean-up ever sees it unlocked under its name.
    ::unlinkat(folder_fd_, name_.c_str(), 0);
  }
  if (lock_fd_ >= 0) ::close(std::exchange(lock_fd_, -1));
}

std::expected<void, FileFailure> TempFile::write(ByteView bytes) {
  int error = file_step(FileOp::Write, path_);
  if (error == 0 && fd_ < 0) error = EBADF;
  if (error == 0) {
    dirty_ = true;
    error = write_all(fd_, bytes);
  }
  if (error == 0) return {};
  // Part of the bytes may be in: what is left must never be published.
  discard();
  return fail(FileOp::Write, path_, error);
}

std::expected<void, FileFailure> TempFile::copy_from(const ReadFile& source, std::optional<std::uint64_t> limit,
                                                    const CancelCheck& stop) {
  // A copy that is not to be published goes at once.
  const auto failed = [&](FileOp op, const std::filesystem::path& path, int error) {
    discard();
    return fail(op, path, error);
  };
  if (limit && source.size() > *limit) return failed(FileOp::Read, source.path(), EFBIG);
  if (const int injected = file_step(FileOp::Read, source.path()); injected != 0) {
    return failed(FileOp::Read, source.path(), injected);
  }
  std::vector<std::uint8_t> buffer(1 << 20);
  const FileView in = source.view();
  for (std::uint64_t offset = 0;;) {
    if (stop && stop()) return failed(FileOp::Write, path_, ECANCELED);
    const long long n = in.read_some(offset, buffer);
    if (n < 0) return failed(FileOp::Read, source.path(), errno);
    if (n == 0) return {};
    offset += static_cast<std::uint64_t>(n);
    // The file grew after it was measured.
    if (limit && offset > *limit) return failed(FileOp::Read, source.path(), EFBIG);
    if (auto written = write(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n))); !written) {
      return written;
    }
  }
}

std::expected<void, TempFile::WriteAtFailure> TempFile::write_at(std::uint64_t offset, ByteView bytes) {
  int error = file_step(FileOp::Write, path_);
  if (error == 0 && fd_ < 0) error = EBADF;
  if (error == 0) {
    dirty_ = true;
    error = pwrite_all(fd_, bytes, offset);
    if (error == 0) return {};
    while (::ftruncate(fd_, static_cast<off_t>(offset)) != 0) {
      if (errno == EINTR) continue;
      // The file no longer matches what the caller counted: it must never be published.
      discard();
      return std::unexpected(WriteAtFailure{FileFailure{FileOp::Write, path_, error}, false});
    }
  }
  return std::unexpected(WriteAtFailure{FileFailure{FileOp::Write, path_, error}, true});
}

void TempFile::start_writeback(std::uint64_t offset, std::uint64_t length) noexcept {
  if (fd_ >= 0) {
    (void)::sync_file_range(fd_, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
  }
}

std::expected<void, FileFailure> TempFile::sync() {
  int error = file_step(FileOp::Sync, path_);
  if (error == 0 && fd_ < 0) error = EBADF;
  if (error == 0 && ::fsync(fd_) != 0) error = errno;
  if (error == 0) {
    dirty_ = false;
    return {};
  }
  // Data that may not have reached the device is never published.
  discard();
  return fail(FileOp::Sync, path_, error);
}

std::expected<void, FileFailure> TempFile::close_written() {
  if (fd_ < 0) return {};
  if (dirty_) {
    if (auto synced = sync(); !synced) return synced;
  }
  // close can report a failed write-back on some file systems; after fsync it is still worth hearing.
  if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) {
    const int error = errno;
    discard();
    return fail(FileOp::Sync, path_, error);
  }
  return {};
}

std::expected<void, FileFailure> TempFile::publish(std::string_view name, Publish mode) {
  const std::filesystem::path target = folder_ / std::string(name);
  if (done_) return fail(FileOp::Publish, target, EBADF);
  if (auto closed = close_written(); !closed) return closed;
  if (const int injected = file_step(FileOp::Publish, target); injected != 0) {
    return fail(FileOp::Publish, target, injected);
  }
  const std::string to(name);
  int error = 0;
  if (mode == Publish::Replace) {
    if (::renameat(folder_fd_, name_.c_str(), folder_fd_, to.c_str()) != 0) error = errno;
  } else {
    error = rename_no_replace(folder_fd_, name_.c_str(), to.c_str(), target);
  }
  if (error != 0) return fail(FileOp::Publish, target, error);
  done_ = true;

  // Saved from here on, whatever the folder's flush gives.
  error = file_step(FileOp::SyncFolder, folder_);
  if (error == 0) error = flush_folder(folder_fd_);
  if (error != 0) std::cerr << kFolderSyncFailedLog << target.string() << ": " << std::strerror(error) << "\n";
  return {};
}

// --- whole files ---

std::expected<void, FileFailure> write_file_atomic(const std::filesystem::path& path, ByteView bytes, mode_t mode) {
  const std::string name = path.filename().string();
  auto temp = TempFile::create(path.parent_path(), "." + name, kHiddenTempNames, mode);
  if (!temp) return std::unexpected(std::move(temp.error()));
  if (auto written = temp->write(bytes); !written) return written;
  return temp->publish(name, Publish::Replace);
}

std::expected<void, FileFailure> create_file_exclusive(const std::filesystem::path& path, ByteView bytes,
                                                       mode_t mode) {
  const std::string name = path.filename().string();
  auto temp = TempFile::create(path.parent_path(), "." + name, kHiddenTempNames, mode);
  if (!temp) return std::unexpected(std::move(temp.error()));
  if (auto written = temp->write(bytes); !written) return written;
  return temp->publish(name, Publish::NoReplace);
}

std::expected<void, FileFailure> append_to_file(const std::filesystem::path& path, ByteView bytes, mode_t mode) {
  if (const int injected = file_step(FileOp::Write, path); injected != 0) return fail(FileOp::Write, path, injected);
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(FileOp::Write, path, errno);
  struct stat info {};
  int error = ::fstat(fd, &info) != 0 ? errno : (S_ISREG(info.st_mode) ? 0 : kNotRegularFile);
  if (error == 0) error = write_all(fd, bytes);
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  if (error != 0) return fail(FileOp::Write, path, error);
  return {};
}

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

std::expected<void, FileFailure> remove_file(const std::filesystem::path& path) {
  if (const int injected = file_step(FileOp::Remove, path); injected != 0) return fail(FileOp::Remove, path, injected);
  if (::unlink(path.c_str()) != 0) return fail(FileOp::Remove, path, errno);
  return {};
}

}  // namespace calvisk
