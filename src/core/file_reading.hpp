#pragma once
// Reading a file that a page or a listed folder names. Such a name may hold anything: a FIFO that would
// block an open(2) until someone writes to it, a device, a folder, a link out of the folder the command
// works in, a file far larger than the command can take. Every read goes the same way:
//
//   - open with O_NONBLOCK | O_NOCTTY | O_CLOEXEC, so that nothing blocks the calling thread (the main
//     thread runs synchronous commands) and no descriptor leaks into the programs the client starts;
//   - fstat the descriptor (never a stat of the name before: the name can change in between) and refuse
//     anything but a regular file with kNotRegularFile;
//   - check a size limit on the descriptor before reading, and stop reading at the limit should the file
//     grow meanwhile (EFBIG);
//   - where a command works inside a folder, resolve the name beneath it with openat2 RESOLVE_BENEATH |
//     RESOLVE_NO_SYMLINKS (or name by name with O_NOFOLLOW where openat2 is missing): no link and no ".."
//     can lead out (ELOOP for a link, EXDEV for a way out).
//
// Failures are FileFailure values with the Read step.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "core/file_steps.hpp"

namespace calvisk {

// An open file read at chosen offsets; does not own the descriptor.
class FileView {
 public:
  explicit FileView(int fd) noexcept : fd_(fd) {}

  // Fills `out` from `offset`; false when the file ends first or a read fails.
  bool read_exact(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // Up to out.size() bytes from `offset`: the count read (0 at the end), or -1 when a read fails (errno set).
  long long read_some(std::uint64_t offset, std::span<std::uint8_t> out) const;

 private:
  int fd_;
};

// A regular file open for reading; closed when dropped.
class ReadFile {
 public:
  ReadFile(ReadFile&& other) noexcept;
  ReadFile& operator=(ReadFile&& other) noexcept;
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;
  ~ReadFile();

  int fd() const noexcept { return fd_; }
  const std::filesystem::path& path() const noexcept { return path_; }
  // As fstat gave it when the file was opened.
  std::uint64_t size() const noexcept { return size_; }
  std::int64_t modified_seconds() const noexcept { return mtime_seconds_; }
  std::int64_t modified_nanoseconds() const noexcept { return mtime_nanoseconds_; }
  FileView view() const noexcept { return FileView(fd_); }

  // The whole content from the start; EFBIG when it holds more than `limit` bytes, ENOMEM when the process
  // cannot have the memory for it (never an exception).
  std::expected<std::string, FileFailure> read_all(std::optional<std::uint64_t> limit = std::nullopt) const;

 private:
  friend std::expected<ReadFile, FileFailure> adopt_for_reading(int fd, std::filesystem::path path);
  ReadFile(int fd, std::filesystem::path path, const struct stat& info) noexcept;

  int fd_ = -1;
  std::filesystem::path path_;
  std::uint64_t size_ = 0;
  std::int64_t mtime_seconds_ = 0;
  std::int64_t mtime_nanoseconds_ = 0;
};

// A descriptor opened by the caller, kept only when it is a regular file (closed otherwise).
std::expected<ReadFile, FileFailure> adopt_for_reading(int fd, std::filesystem::path path);

enum class Links {
  Follow,    // the name may be a link; what it leads to is read
  NoFollow,  // a link as the final name is refused (ELOOP)
};

std::expected<ReadFile, FileFailure> open_for_reading(const std::filesystem::path& path, Links links = Links::Follow);

enum class BeneathWalk {
  Openat2,         // openat2, falling back to the walk below where the kernel or a sandbox lacks it
  OneNameAtATime,  // openat with O_NOFOLLOW for each name (tests choose it to test the fallback)
};

// `relative` (plain names; no root, no "..") beneath the folder `base`, which is opened as usual (links in
// `base` itself are trusted). No link anywhere below `base` is followed: ELOOP for a link, EXDEV for a way
// out, ENOENT for a missing or empty name.
std::expected<ReadFile, FileFailure> open_beneath(const std::filesystem::path& base,
                                                  const std::filesystem::path& relative,
                                                  BeneathWalk walk = BeneathWalk::Openat2);

// The whole file; EFBIG (checked on the descriptor before reading) when it is larger than `limit`.
std::expected<std::string, FileFailure> read_file(const std::filesystem::path& path,
                                                  std::optional<std::uint64_t> limit = std::nullopt,
                                                  Links links = Links::Follow);

}  // namespace calvisk
