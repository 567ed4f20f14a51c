/*
 * Accepts an id only as exactly 64 lower-case hex characters, and only then joins it under the
 * scope's references folder.
 */
#include "video/reference_cache_paths.hpp"

#include <algorithm>

namespace calvisk {

bool is_reference_source_id(std::string_view id) {
  return id.size() == 64 && std::ranges::all_of(id, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::expected<std::filesystem::path, std::string> reference_asset_path(const std::filesystem::path& scope,
                                                                       std::string_view source_id) {
  // An id that fails, such as one with a slash or upper-case letters, never reaches the path.
  if (!is_reference_source_id(source_id)) return std::unexpected(std::string(kReferenceIdInvalid));
  return scope / std::string(kReferencesFolder) / std::string(source_id);
}

}  // namespace calvisk
