#pragma once
// The single-file project container (".orvane") of the scene editor: "ORVANE01", a 32-bit little-endian
// metadata length L, L bytes of JSON metadata with the asset index, then the asset bytes. The check
// reads the metadata whole (at most 64 MiB) and streams every version-2 asset through SHA-256.
#include <cstdint>
#include <expected>
#include <string>

namespace calvisk {

class FileView;

inline constexpr std::uint64_t kContainerMetadataLimit = 67'108'864;  // 64 MiB, as the page writes it
inline constexpr std::uint64_t kContainerAssetLimit = 268'435'456;    // 256 MiB per asset

// Nothing when the file of `size` bytes passes, else the first failing test's text.
std::expected<void, std::string> validate_project_container(const FileView& file, std::uint64_t size);

}  // namespace calvisk
