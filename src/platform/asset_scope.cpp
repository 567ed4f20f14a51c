#include "platform/asset_scope.hpp"

namespace calvisk {

namespace {

// `path` strictly inside `root`, as the relative part; nullopt when outside or the root itself.
std::optional<std::filesystem::path> inside(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto rel = path.lexically_relative(root);
  // An empty result means lexically_relative found no relation, for example different root names.
  // "." means the path is the root itself, and a leading ".." means it lies outside. For example,
  // root /a/b and path /a/c give "../c", so nullopt; path /a/b/x gives "x".
  if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
  return rel;
}

}  // namespace

AssetScope::AssetScope(const AssetFolders& folders) {
  add_tree(folders.document / "trelisk" / "image");
  add_tree(folders.home / "Documents" / "trelisk" / "image");
  add_tree(folders.home / "文档" / "trelisk" / "image");
  add_tree(folders.home / "OneDrive" / "Documents" / "trelisk" / "image");
  add_tree(folders.home / "OneDrive" / "文档" / "trelisk" / "image");
  add_tree(folders.app_local_data / "generated");
}

void AssetScope::add_tree(const std::filesystem::path& root) {
  // The file system is resolved before the lock is taken, so other callers are not held up by the
  // disk query.
  Entry entry{root.lexically_normal(), canonical_or_lexical(root)};
  std::lock_guard lock(mutex_);
  trees_.push_back(std::move(entry));
}

void AssetScope::add_file(const std::filesystem::path& given, std::filesystem::path canonical) {
  std::lock_guard lock(mutex_);
  // try_emplace keeps the first mapping for a text, so allowing the same given text again after it
  // resolves elsewhere changes nothing. Both spellings map to the canonical path, so locate()
  // matches either.
  file_places_.try_emplace(given.lexically_normal().native(), canonical);
  file_places_.try_emplace(canonical.native(), canonical);
  // The set keeps file_order_ free of repeats, however often the same file is allowed again.
  if (canonical_files_.insert(canonical.native()).second) file_order_.push_back(std::move(canonical));
}

void AssetScope::allow_file(const std::filesystem::path& file) { add_file(file, canonical_or_lexical(file)); }

bool AssetScope::allow_file_within(const std::filesystem::path& file, const std::filesystem::path& folder) {
  // Resolved once: what is checked is what enters.
  std::filesystem::path canonical = canonical_or_lexical(file);
  // inside() is strict, so a file that resolves to the folder itself is refused too.
  if (!inside(canonical, canonical_or_lexical(folder))) return false;
  add_file(file, std::move(canonical));
  return true;
}

bool AssetScope::allows(const std::filesystem::path& path) const {
  // A relative path would be resolved against the process's working directory, so it is refused
  // outright.
  if (!path.is_absolute()) return false;
  const auto resolved = canonical_or_lexical(path);
  std::lock_guard lock(mutex_);
  // Exact canonical matches are checked first; trees then need strict containment, so a tree's
  // root folder is not itself allowed.
  if (canonical_files_.contains(resolved.native())) return true;
  for (const auto& tree : trees_) {
    if (inside(resolved, tree.canonical)) return true;
  }
  return false;
}

std::optional<AssetPlace> AssetScope::locate(const std::filesystem::path& path) const {
  if (!path.is_absolute()) return std::nullopt;
  // Only "." and ".." are removed; no link is followed, so "/x/a/../b" becomes "/x/b" whatever "a"
  // is on disk.
  const auto normal = path.lexically_normal();
  std::lock_guard lock(mutex_);
  if (const auto file = file_places_.find(normal.native()); file != file_places_.end()) {
    // The file is opened by its resolved path from the root, so no link on the way may have appeared
    // since it was allowed.
    return AssetPlace{file->second.root_path(), file->second.relative_path()};
  }
  for (const auto& tree : trees_) {
    // Either spelling of the tree matches, but the base returned is always the canonical one. A
    // tree given as /h/Documents/trelisk/image that resolved to /d/trelisk/image turns
    // /h/Documents/trelisk/image/p/q.png into base /d/trelisk/image and relative p/q.png.
    for (const auto* root : {&tree.given, &tree.canonical}) {
      if (auto rel = inside(normal, *root)) return AssetPlace{tree.canonical, std::move(*rel)};
    }
  }
  return std::nullopt;
}

std::vector<std::string> AssetScope::patterns() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  // Trees come first, then files in the order they were first allowed.
  for (const auto& tree : trees_) out.push_back(tree.canonical.string() + "/**");
  for (const auto& file : file_order_) out.push_back(file.string());
  return out;
}

std::filesystem::path AssetScope::canonical_or_lexical(const std::filesystem::path& path) {
  std::error_code ec;
  auto out = std::filesystem::weakly_canonical(path, ec);
  // On an error the input is only normalised lexically, so callers always get a path and never an
  // error.
  if (ec) return path.lexically_normal();
  return out;
}

}  // namespace calvisk
