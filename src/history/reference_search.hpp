#pragma once
// Stored reference images found again: an element whose stored path no longer names a readable image is
// looked for by file name and size in the user's usual folders. Bounded per element by the folder depth
// (4 below each root) and an entry budget (12,000 entries over all roots), since it runs on the main
// thread while the page waits.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/folders.hpp"

namespace calvisk {

inline constexpr std::size_t kReferenceResolveLimit = 10;
inline constexpr int kReferenceSearchDepthLimit = 4;
inline constexpr std::size_t kReferenceSearchEntryBudget = 12'000;

// The search roots in order (they need not exist): the default save root, then the user's Desktop,
// "桌面", Documents, "文档" and Downloads, then Desktop, "桌面", Documents and "文档" of each OneDrive.
std::vector<std::filesystem::path> reference_search_roots(const Folders& folders);

struct ReferenceSearch {
  std::string_view name;
  std::uint64_t size = 0;  // 0: unknown, the first name match wins
  std::size_t entries = 0;  // shared by all roots of one element
  std::optional<std::filesystem::path> fallback;  // the first name match
};

std::optional<std::filesystem::path> find_reference_file(const std::filesystem::path& folder, int depth,
                                                         ReferenceSearch& search);

// The first 10 elements, as objects, with "persistedPath", "path", "thumbnailPath" and "recovered": true
// set where a readable image was found.
nlohmann::json resolve_history_reference_images(const Folders& folders, const std::vector<nlohmann::json>& references);

}  // namespace calvisk
