#pragma once
// Whole-file writes that readers never see half done, and creation that never overwrites.
//
// write_file_atomic and AtomicFileWriter write into a temporary file beside the target, named
// ".<name>.<pid>.<counter>.<random>.tmp" and created exclusively, then flush it to disk and rename it over
// the target. Until the rename the target keeps its old content; on any failure the temporary file is
// removed. Concurrent writers to one target each publish a complete version; the last rename wins.
#include <sys/types.h>

#include <cerrno>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "core/text.hpp"

namespace calvisk {

enum class FileStep {
  Create,       // creating the temporary file (or the target, for create_file_exclusive)
  Write,
  Sync,         // flushing the file's data to disk
  Close,
  Rename,       // publishing the temporary file under the target's name
  SyncFolder,   // flushing the folder entry; the new content is already in place
  Random,       // drawing the temporary file's random name part
};

struct FileError {
  FileStep step = FileStep::Create;
  int error_number = 0;  // errno of the failed call
  std::string message;   // "<step> <path>: <system error text>"

  // create_file_exclusive found the name taken.
  bool already_exists() const noexcept { return step == FileStep::Create && error_number == EEXIST; }
};

// Default permissions before the process umask, as for any newly created file.
inline constexpr mode_t default_file_mode = 0666;

std::expected<void, FileError> write_file_atomic(const std::filesystem::path& path, ByteView bytes,
                                                 mode_t mode = default_file_mode);

// Creates the file only if nothing has that name yet, writes all bytes and flushes them. A file that could
// not be written completely is removed again.
std::expected<void, FileError> create_file_exclusive(const std::filesystem::path& path, ByteView bytes,
                                                     mode_t mode = default_file_mode);

// The streaming form of write_file_atomic: append pieces, then commit. Destroying an uncommitted writer
// removes its temporary file and leaves the target alone.
class AtomicFileWriter {
 public:
  static std::expected<AtomicFileWriter, FileError> open(const std::filesystem::path& path,
                                                         mode_t mode = default_file_mode);

  AtomicFileWriter(AtomicFileWriter&& other) noexcept;
  AtomicFileWriter& operator=(AtomicFileWriter&& other) noexcept;
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
  ~AtomicFileWriter();

  // After a failed append the writer is discarded; later calls fail too.
  std::expected<void, FileError> append(ByteView bytes);
  // Flushes and renames over the target. The writer is finished afterwards, whatever the result.
  std::expected<void, FileError> commit();
  // Removes the temporary file; the target stays as it was.
  void discard() noexcept;

  const std::filesystem::path& temporary_path() const noexcept { return temporary_; }

 private:
  AtomicFileWriter(std::filesystem::path target, std::filesystem::path temporary, int fd) noexcept
      : target_(std::move(target)), temporary_(std::move(temporary)), fd_(fd) {}

  std::filesystem::path target_;
  std::filesystem::path temporary_;
  int fd_ = -1;
};

}  // namespace calvisk
