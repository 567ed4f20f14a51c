/*
 * Answers questions about a path with stat, which follows links, or lstat, which does not; a
 * failed lookup answers false. parent_folder_of works on the path text alone.
 */
#include "core/file_queries.hpp"

#include <sys/stat.h>

namespace calvisk {

bool is_regular_file_at(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_folder_at(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_plain_file_at(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists_at(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Equal device and inode numbers mean both names reach one file, whether through symbolic links
  // or hard links.
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::optional<std::filesystem::path> parent_folder_of(const std::filesystem::path& path) {
  if (path.empty() || path == path.root_path()) return std::nullopt;
  std::filesystem::path parent = path.parent_path();
  // "a/b/" has the parent "a", as "a/b" does.
  if (!path.has_filename() && path.has_parent_path()) parent = parent.parent_path();
  // A bare name such as "f.txt" has an empty parent, given back as ".".
  if (parent.empty()) return std::filesystem::path(".");
  return parent;
}

}  // namespace calvisk
