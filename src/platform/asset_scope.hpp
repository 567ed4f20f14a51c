// The local files the pages may load by asset address: whole trees plus files allowed one by one.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace calvisk {

// The folders the asset scope is made of (the caller resolves them; tests point them at a temporary HOME).
struct AssetFolders {
  std::filesystem::path document;        // the user's documents folder
  std::filesystem::path home;            // the home folder
  std::filesystem::path app_local_data;  // the application's own local data folder (its identifier included)
};

// Where a requested path lies in the scope: the file `relative` (a path of plain names, never "." or "..")
// beneath the folder `base`. Opening it must follow no link below `base`; `base` itself is trusted.
struct AssetPlace {
  std::filesystem::path base;
  std::filesystem::path relative;
};

class AssetScope {
 public:
  AssetScope() = default;
  explicit AssetScope(const AssetFolders& folders);

  void add_tree(const std::filesystem::path& root);
  void allow_file(const std::filesystem::path& file);
  // As allow_file, for a file listed beneath `folder`: allowed only when it resolves inside the folder as
  // that resolves now, so that a subfolder swapped for a link on the way lets nothing outside in. False
  // when it does not.
  bool allow_file_within(const std::filesystem::path& file, const std::filesystem::path& folder);

  // True when `path` (absolute) lies inside a tree or is an allowed file, after resolving it. Paths are
  // compared after making them canonical, so "..", "." and symbolic links cannot leave a tree. This
  // answers for the file system as it is now; serving a file goes through locate() and an opener that
  // follows no link, so that the file system changing in between cannot widen the scope.
  bool allows(const std::filesystem::path& path) const;

  // The place of an absolute path, matched by its text alone (after removing "." and ".." lexically):
  // an allowed file as it was given or as it resolved when allowed, or a path strictly inside a tree
  // as the tree was given or as it resolved when added. Nothing is read from the file system.
  std::optional<AssetPlace> locate(const std::filesystem::path& path) const;

  // The scope as glob patterns, for display and diagnostics.
  std::vector<std::string> patterns() const;

  // realpath when the path exists; otherwise the longest existing prefix resolved and the rest normalised.
  static std::filesystem::path canonical_or_lexical(const std::filesystem::path& path);

 private:
  struct Entry {
    std::filesystem::path given;      // lexically normal
    std::filesystem::path canonical;  // as resolved when added
  };

  void add_file(const std::filesystem::path& given, std::filesystem::path canonical);

  mutable std::mutex mutex_;
  std::vector<Entry> trees_;
  // Allowed files are looked up, not scanned: every listing allows its files again and every asset
  // request looks one up. A text keeps the place it was first allowed with.
  std::unordered_map<std::string, std::filesystem::path> file_places_;  // given or canonical text -> canonical
  std::unordered_set<std::string> canonical_files_;
  std::vector<std::filesystem::path> file_order_;  // each canonical file once, in the order allowed
};

}  // namespace calvisk
