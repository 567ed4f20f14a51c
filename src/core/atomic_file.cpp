/*
 * Writes files so that readers see either the old or the complete new content.
 * AtomicFileWriter::open creates an exclusive temporary file beside the target. append writes into
 * it, and commit fsyncs, closes, renames it over the target, then fsyncs the folder. discard, also
 * run by the destructor and the move assignment, closes and unlinks the temporary file while fd_
 * is still open. create_file_exclusive skips the temporary file and writes straight into a new
 * file made with O_EXCL. All failures become a FileError built by make_error.
 */
#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/random.hpp"

namespace calvisk {

namespace {

// The name part kept in a temporary name, in bytes, so that the whole name stays below NAME_MAX.
constexpr std::size_t temporary_name_part_limit = 128;

// Gives the verb that starts each FileError message.
std::string_view step_text(FileStep step) noexcept {
  switch (step) {
    case FileStep::Create:
      return "create";
    case FileStep::Write:
      return "write";
    case FileStep::Sync:
      return "sync";
    case FileStep::Close:
      return "close";
    case FileStep::Rename:
      return "rename";
    case FileStep::SyncFolder:
      return "sync folder of";
    case FileStep::Random:
      return "name temporary file for";
  }
  // Reached only for a value outside the listed steps.
  return "write";
}

FileError make_error(FileStep step, const std::filesystem::path& path, int error_number) {
  FileError error;
  error.step = step;
  error.error_number = error_number;
  // For example, a failed rename gives "rename /d/a.json: " followed by the system's text for the
  // error number.
  error.message = std::string(step_text(step)) + " " + path.string() + ": " + std::strerror(error_number);
  return error;
}

// Writes everything, resuming after short writes and signals.
int write_all(int fd, ByteView bytes) noexcept {
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // write may take fewer bytes than asked. The loop moves on by n and retries after EINTR.
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      // Returns the errno value, not -1, so callers can pass it to make_error directly.
      return errno;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

int sync_folder(const std::filesystem::path& file) noexcept {
  // A bare name such as "a.json" has an empty parent, so the current folder is synced instead.
  std::filesystem::path folder = file.parent_path();
  if (folder.empty()) {
    folder = ".";
  }
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return errno;
  }
  // errno is captured before close, which could otherwise overwrite it.
  int result = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  // Some file systems cannot sync a folder; the rename has happened all the same.
  if (result == EINVAL || result == EROFS) {
    result = 0;
  }
  return result;
}

std::string temporary_name(const std::filesystem::path& target, std::string_view random_hex) {
  // Shared by all threads of the process, so two writers in one process never draw the same
  // counter value.
  static std::atomic<std::uint64_t> counter{0};
  std::string name = target.filename().string();
  if (name.size() > temporary_name_part_limit) {
    name.resize(temporary_name_part_limit);
  }
  // For example, target "/d/a.json", pid 412, counter 0 and hex part <hex> give
  // ".a.json.412.0.<hex>.tmp".
  return "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1)) + "." +
         std::string(random_hex) + ".tmp";
}

}  // namespace

std::expected<AtomicFileWriter, FileError> AtomicFileWriter::open(const std::filesystem::path& path, mode_t mode) {
  auto random = random_bytes(6);
  if (!random) {
    FileError error;
    error.step = FileStep::Random;
    error.message = "name temporary file for " + path.string() + ": " + random.error();
    return std::unexpected(std::move(error));
  }
  std::string hex;
  append_hex_lower(*random, hex);
  // The temporary file sits in the target's folder, so the later rename stays within one file
  // system.
  std::filesystem::path temporary = path.parent_path() / temporary_name(path, hex);
  int fd = -1;
  do {
    // O_EXCL makes creation fail rather than reuse an existing file. Only EINTR is retried.
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return std::unexpected(make_error(FileStep::Create, temporary, errno));
  }
  return AtomicFileWriter(path, std::move(temporary), fd);
}

// Setting the source's fd to -1 stops its destructor from closing or unlinking the file now owned
// here.
AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : target_(std::move(other.target_)), temporary_(std::move(other.temporary_)), fd_(std::exchange(other.fd_, -1)) {}

AtomicFileWriter& AtomicFileWriter::operator=(AtomicFileWriter&& other) noexcept {
  if (this != &other) {
    // The writer being replaced gives up its own temporary file first, so it is not left behind.
    discard();
    target_ = std::move(other.target_);
    temporary_ = std::move(other.temporary_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

AtomicFileWriter::~AtomicFileWriter() { discard(); }

void AtomicFileWriter::discard() noexcept {
  // fd_ is -1 after a commit or a failed append, so the unlink never touches a file already
  // renamed or removed.
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
    ::unlink(temporary_.c_str());
  }
}

std::expected<void, FileError> AtomicFileWriter::append(ByteView bytes) {
  if (fd_ < 0) {
    // A discarded or committed writer reports EBADF instead of writing.
    return std::unexpected(make_error(FileStep::Write, temporary_, EBADF));
  }
  if (const int error = write_all(fd_, bytes); error != 0) {
    discard();
    return std::unexpected(make_error(FileStep::Write, temporary_, error));
  }
  return {};
}

std::expected<void, FileError> AtomicFileWriter::commit() {
  if (fd_ < 0) {
    return std::unexpected(make_error(FileStep::Write, temporary_, EBADF));
  }
  // The data reaches disk before the rename, so the target never names a file with unflushed
  // content.
  if (::fsync(fd_) != 0) {
    const int error = errno;
    discard();
    return std::unexpected(make_error(FileStep::Sync, temporary_, error));
  }
  // Errors of close after a successful fsync are still reported: some file systems only report there.
  const int fd = std::exchange(fd_, -1);
  // A close interrupted by EINTR is treated as success.
  if (::close(fd) != 0 && errno != EINTR) {
    const int error = errno;
    ::unlink(temporary_.c_str());
    return std::unexpected(make_error(FileStep::Close, temporary_, error));
  }
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary_.c_str());
    return std::unexpected(make_error(FileStep::Rename, target_, error));
  }
  // The rename has already happened here, so the target already holds the new content even when
  // this fails.
  if (const int error = sync_folder(target_); error != 0) {
    return std::unexpected(make_error(FileStep::SyncFolder, target_, error));
  }
  return {};
}

std::expected<void, FileError> write_file_atomic(const std::filesystem::path& path, ByteView bytes, mode_t mode) {
  auto writer = AtomicFileWriter::open(path, mode);
  if (!writer) {
    return std::unexpected(std::move(writer.error()));
  }
  // A failed append has already discarded the writer. Its destructor then has nothing left to
  // remove.
  if (auto appended = writer->append(bytes); !appended) {
    return appended;
  }
  return writer->commit();
}

std::expected<void, FileError> create_file_exclusive(const std::filesystem::path& path, ByteView bytes,
                                                     mode_t mode) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return std::unexpected(make_error(FileStep::Create, path, errno));
  }
  FileStep step = FileStep::Write;
  int error = write_all(fd, bytes);
  // Only the first error is kept. Close still runs after a failed write or fsync, but its own
  // error then does not replace the earlier one.
  if (error == 0 && ::fsync(fd) != 0) {
    step = FileStep::Sync;
    error = errno;
  }
  if (::close(fd) != 0 && error == 0 && errno != EINTR) {
    step = FileStep::Close;
    error = errno;
  }
  if (error != 0) {
    // The file is ours (O_EXCL), so removing it cannot take anyone else's.
    ::unlink(path.c_str());
    return std::unexpected(make_error(step, path, error));
  }
  // The file stays in place if only the folder sync fails.
  if (const int folder_error = sync_folder(path); folder_error != 0) {
    return std::unexpected(make_error(FileStep::SyncFolder, path, folder_error));
  }
  return {};
}

}  // namespace calvisk
