#pragma once
// The disk operations the history's writers are built from, each passing file_step() first.
//
// Temporary files get names of their own ("<base>.<pid>-<n><suffix>", created exclusively), so two
// writers never share one, and a finished file reaches its final name in one rename (or, for a name that
// must not be overwritten, one exclusive publish), followed by a flush of the folder: a reader sees the
// old file or the new one, never a part, and a crash leaves at most an unused temporary file behind.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "history/file_steps.hpp"

namespace calvisk {

// Permissions before the umask: user folders as any program makes them, the application's own private.
inline constexpr mode_t kUserFolderMode = 0777;
inline constexpr mode_t kPrivateFolderMode = 0700;

// Creates the folder and every missing ancestor; an existing folder is fine. A failure names `dir`.
std::expected<void, FileFailure> make_folders(const std::filesystem::path& dir, mode_t mode = kUserFolderMode);

enum class Publish {
  Replace,    // the final name may hold an older version, which the new file replaces
  NoReplace,  // the final name must be free; EEXIST otherwise, and nothing is touched
};

class TempFile {
 public:
  // Creates "<folder>/<base>.<pid>-<n><suffix>" exclusively, taking the next n while a name is taken.
  static std::expected<TempFile, FileFailure> create(const std::filesystem::path& folder, std::string_view base,
                                                     std::string_view suffix);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // Removes the file unless it was published.
  ~TempFile();

  const std::filesystem::path& path() const { return path_; }

  std::expected<void, FileFailure> write(ByteView bytes);
  // Streams the whole content of another file in.
  std::expected<void, FileFailure> copy_from(const std::filesystem::path& source);
  // Flushes the content to the device and closes the file.
  std::expected<void, FileFailure> sync();
  // Moves the synced file to `target` and flushes the folder. On failure the temporary file is removed.
  std::expected<void, FileFailure> publish(const std::filesystem::path& target, Publish mode);

 private:
  TempFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  void discard() noexcept;

  std::filesystem::path path_;
  int fd_ = -1;
  bool done_ = false;  // published or removed
};

// The whole file; `limit` refuses a larger file with EFBIG before reading it.
std::expected<std::string, FileFailure> read_file(const std::filesystem::path& path,
                                                  std::optional<std::uint64_t> limit = std::nullopt);

std::expected<void, FileFailure> remove_file(const std::filesystem::path& path);

// Flushes a folder's entries to the device; file systems that cannot do that count as done.
std::expected<void, FileFailure> sync_folder(const std::filesystem::path& folder);

// True when both paths name one existing file (device and inode, links followed).
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Following links.
bool is_regular_file_at(const std::filesystem::path& path);
bool is_folder_at(const std::filesystem::path& path);
// Without following links: anything at all under that name.
bool exists_at(const std::filesystem::path& path);

// The folder part of a path, "." for a bare file name; none for a root or an empty path.
std::optional<std::filesystem::path> parent_folder_of(const std::filesystem::path& path);

}  // namespace calvisk
