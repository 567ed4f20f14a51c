#pragma once
// A folder held open by its descriptor. A command is given one folder by the page or the user (a project
// folder, a chosen save folder); links in that path are trusted, as the user may keep a project behind one.
// Every folder below it is reached from that descriptor only: opened beneath it (openat2 RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS, else O_DIRECTORY | O_NOFOLLOW one name at a time), made with mkdirat, and refused
// with ELOOP when a name on the way is a link. What a command checks through a Folder is what it then
// acts on: the descriptor cannot be swapped for another folder in between.
//
// Failures are FileFailure values (MakeFolder for making, Open otherwise).
#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/file_reading.hpp"
#include "core/file_steps.hpp"

namespace calvisk {

class Folder {
 public:
  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  // The folder a page or the user named, links in its path followed.
  static std::expected<Folder, FileFailure> open(const std::filesystem::path& path);
  // The same, made first (with its missing ancestors) when it is not there.
  static std::expected<Folder, FileFailure> make(const std::filesystem::path& path, mode_t mode);
  // The named folder at its canonical path: its links are resolved first, and that path is then walked
  // from the root through no link, so path() is the canonical path of this very folder and a link put on
  // the way in between is refused (ELOOP). What a command judges against path() it then reaches beneath
  // the descriptor, whatever the names lead to by then.
  static std::expected<Folder, FileFailure> open_resolved(const std::filesystem::path& path);

  // `relative` beneath the named folder `named` (as open() then open_beneath()).
  static std::expected<Folder, FileFailure> open_below(const std::filesystem::path& named,
                                                       const std::filesystem::path& relative);
  // The named folder made as make() does, then `relative` made beneath it (as make_beneath()).
  static std::expected<Folder, FileFailure> make_below(const std::filesystem::path& named,
                                                       const std::filesystem::path& relative, mode_t mode);

  // `relative` (plain names) below this folder: no link, no "..".
  std::expected<Folder, FileFailure> open_beneath(const std::filesystem::path& relative,
                                                  BeneathWalk walk = BeneathWalk::Openat2) const;
  // The same, each missing folder on the way made with mkdirat; a link on the way is refused (ELOOP).
  std::expected<Folder, FileFailure> make_beneath(const std::filesystem::path& relative, mode_t mode) const;

  // A regular file of this folder by its name alone, never through a link (ELOOP), never blocking.
  std::expected<ReadFile, FileFailure> open_file(const std::string& name) const;
  // That file read whole, as open_file opens it; EFBIG when it is larger than `limit`.
  std::expected<std::string, FileFailure> read_file(const std::string& name,
                                                    std::optional<std::uint64_t> limit = std::nullopt) const;
  // lstat of a name in this folder; none when nothing has it (or it cannot be looked up).
  std::optional<struct stat> status_of(const std::string& name) const;
  // True when the name itself is a regular file of this folder (not a link to one).
  bool has_regular_file(const std::string& name) const;
  // Removes a name that is no folder from this folder.
  std::expected<void, FileFailure> remove_file(const std::string& name) const;

  int fd() const noexcept { return fd_; }
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  Folder(int fd, std::filesystem::path path) noexcept : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// One entry of a folder's listing: its name and the type the listing reports (DT_UNKNOWN where the file
// system gives none). The name lives until the listing's next step.
struct FolderEntryView {
  std::string_view name;
  unsigned char type = DT_UNKNOWN;
};

// The entries of a folder held open, one at a time, in listing order ("." and ".." left out). It reads
// through a description of its own, opened for reading beneath the folder's descriptor, so a folder held
// only as a path (one we may search but not list) answers why it cannot be listed. Each step passes the
// file-step hook (Read), which may fail it as the system would.
class FolderListing {
 public:
  static std::expected<FolderListing, FileFailure> open(const Folder& folder);
  FolderListing(FolderListing&& other) noexcept;
  FolderListing& operator=(FolderListing&&) = delete;
  FolderListing(const FolderListing&) = delete;
  FolderListing& operator=(const FolderListing&) = delete;
  ~FolderListing();

  // The next entry; none at the end; a Read failure when reading fails, never taken for the end.
  std::expected<std::optional<FolderEntryView>, FileFailure> next();

 private:
  FolderListing(DIR* dir, std::filesystem::path path) noexcept : dir_(dir), path_(std::move(path)) {}
  DIR* dir_ = nullptr;
  std::filesystem::path path_;
};

}  // namespace calvisk
