#pragma once
// Writing files so that a reader never sees half of one and a crash never loses the old version:
//
//   - the bytes go into a temporary file beside the target, created exclusively (O_CREAT | O_EXCL |
//     O_NOFOLLOW | O_CLOEXEC: never at a name that something already holds, never through a link);
//   - the temporary is flushed to the device, then renamed to the target (replacing it, or only when the
//     name is free), then the folder is flushed. Once the rename has happened the file is saved: a folder
//     that cannot be flushed afterwards is reported on standard error, not as a failed save;
//   - any failure, and dropping a temporary that was never published, removes it;
//   - the temporary carries the client's mark and lock while it lives, and has its lock before its name;
//     creating one also removes the abandoned temporaries in that folder (core/file_leftovers.hpp).
//
// All work on one temporary goes through a descriptor of its folder, so the folder cannot be swapped for
// another (or for a link) between the steps. Every step passes the file-step hook (core/file_steps.hpp).
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "core/file_leftovers.hpp"
#include "core/file_reading.hpp"
#include "core/file_steps.hpp"
#include "core/text.hpp"

namespace calvisk {

// Permissions before the process umask: any new file, user folders as any program makes them, the
// application's own folders private.
inline constexpr mode_t kDefaultFileMode = 0666;
inline constexpr mode_t kUserFolderMode = 0777;
inline constexpr mode_t kPrivateFolderMode = 0700;

enum class Publish {
  Replace,    // the final name may hold an older version, which the new file replaces
  NoReplace,  // the final name must be free; EEXIST otherwise, and nothing is touched
};

class Folder;

class TempFile {
 public:
  // Creates "<folder>/<prefix>.calvisk-tmp-<random><suffix>" (names.suffix, one of kTempSuffixes, else
  // EINVAL) holding its lock, and removes the abandoned temporaries of the folder. Nothing waits for a
  // lock. The file is made unnamed and linked once locked where the system allows both, else by its name
  // (a refused link is remembered for the device: core/file_leftovers.hpp). A taken name, or (where the
  // file is made by its name) a new file taken away before its lock, is followed by another. A new file
  // that cannot be locked (no read permission, no descriptor left) is gone again, and the creation fails
  // with the reason. The file is open for reading and writing.
  static std::expected<TempFile, FileFailure> create(const std::filesystem::path& folder, std::string_view prefix,
                                                     const TempNames& names, mode_t mode = kDefaultFileMode);
  // The same in a folder already open (every step goes through its descriptor).
  static std::expected<TempFile, FileFailure> create_in(const Folder& folder, std::string_view prefix,
                                                        const TempNames& names, mode_t mode = kDefaultFileMode);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // Removes the temporary unless it was published.
  ~TempFile();

  const std::filesystem::path& path() const noexcept { return path_; }
  const std::filesystem::path& folder() const noexcept { return folder_; }
  // Reads of what was written so far (valid until the file is published or discarded).
  FileView view() const noexcept { return FileView(fd_); }
  bool open() const noexcept { return fd_ >= 0; }

  // Appends.
  std::expected<void, FileFailure> write(ByteView bytes);
  // Streams a whole file in, a piece at a time (never held whole). A source above `limit` bytes, or grown
  // past it while copied, fails with EFBIG (the Read step, on the source's path), and a `stop` that answers
  // true between the pieces with ECANCELED; a failed read fails with the Read step too. Any failure
  // removes the temporary.
  std::expected<void, FileFailure> copy_from(const ReadFile& source, std::optional<std::uint64_t> limit = std::nullopt,
                                             const CancelCheck& stop = {});

  struct WriteAtFailure {
    FileFailure failure;
    bool restored = true;  // false: the file could not be cut back and was discarded
  };
  // Writes at `offset` (the size written so far). A failed write cuts the file back to `offset`, so a
  // count kept by the caller and the file never differ; when even that fails the temporary is discarded.
  std::expected<void, WriteAtFailure> write_at(std::uint64_t offset, ByteView bytes);

  // Asks the system to start writing these bytes out now (a hint; sync() is what makes them durable).
  void start_writeback(std::uint64_t offset, std::uint64_t length) noexcept;
  // Flushes the content to the device.
  std::expected<void, FileFailure> sync();
  // Flushes what is not flushed yet and closes the writing descriptor, the lock kept; a failure removes the
  // temporary.
  std::expected<void, FileFailure> close_written();
  // Flushes what is not flushed yet, closes, gives the file the name `name` in its folder and flushes the
  // folder. On failure the temporary stays until it is discarded or dropped (so that a caller may try
  // another name).
  std::expected<void, FileFailure> publish(std::string_view name, Publish mode);

  // The read-only descriptor that holds the file's lock (kept after a publish until the TempFile is
  // dropped), for a caller that keeps the published file claimed; the caller closes it. -1 when gone.
  int release_lock() noexcept;

  void discard() noexcept;

 private:
  TempFile(int folder_fd, std::filesystem::path folder, std::string name, int fd, int lock_fd) noexcept;
  static std::expected<TempFile, FileFailure> create_at(int folder_fd, const std::filesystem::path& folder,
                                                        std::string_view prefix, const TempNames& names, mode_t mode);
  void close_descriptors() noexcept;

  int folder_fd_ = -1;
  std::filesystem::path folder_;
  std::string name_;
  std::filesystem::path path_;
  int fd_ = -1;
  int lock_fd_ = -1;  // a read-only descriptor of the same file, holding its lock until published or removed
  bool dirty_ = false;  // written since the last flush
  bool done_ = true;    // published or removed
};

// Replaces the file's content in one step (".<name>.calvisk-tmp-<random>.tmp" beside it, published over it).
std::expected<void, FileFailure> write_file_atomic(const std::filesystem::path& path, ByteView bytes,
                                                   mode_t mode = kDefaultFileMode);

// Creates the file only when nothing has that name yet (EEXIST), writes all bytes and flushes them and
// the folder. A file that could not be written completely is removed again.
std::expected<void, FileFailure> create_file_exclusive(const std::filesystem::path& path, ByteView bytes,
                                                       mode_t mode = kDefaultFileMode);

// Appends to a log file, creating it: never through a link, never blocking on a FIFO, regular files only.
std::expected<void, FileFailure> append_to_file(const std::filesystem::path& path, ByteView bytes,
                                                mode_t mode = kDefaultFileMode);

// Creates the folder and every missing ancestor; an existing folder is fine. A failure names `dir`.
std::expected<void, FileFailure> make_folders(const std::filesystem::path& dir, mode_t mode = kUserFolderMode);

std::expected<void, FileFailure> remove_file(const std::filesystem::path& path);

}  // namespace calvisk
