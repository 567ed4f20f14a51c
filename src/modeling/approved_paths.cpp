/*
 * Each operation runs under the set's lock. When the lock is broken, each answers with the text
 * given at construction.
 */
#include "modeling/approved_paths.hpp"

namespace calvisk {

std::expected<void, std::string> ApprovedPaths::approve(const std::filesystem::path& path) {
  // Approving a path already in the set leaves the set unchanged.
  auto done = paths_.with([&](std::set<std::filesystem::path>& paths) { paths.insert(path); });
  if (!done) return std::unexpected(std::string(broken_text_));
  return {};
}

std::expected<bool, std::string> ApprovedPaths::contains(const std::filesystem::path& path) {
  auto found = paths_.with([&](std::set<std::filesystem::path>& paths) { return paths.contains(path); });
  if (!found) return std::unexpected(std::string(broken_text_));
  return *found;
}

}  // namespace calvisk
