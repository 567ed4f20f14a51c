#pragma once
// Where a scope keeps its cached reference media: "references/<source id>", the source id being the
// lower-case hex SHA-256 of the content.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace calvisk {

inline constexpr std::string_view kReferencesFolder = "references";
inline constexpr std::string_view kReferenceIdInvalid = "参考素材标识无效，请重新导入素材";
inline constexpr std::string_view kReferenceCopyMissing = "参考素材本地副本缺失，请重新导入素材";

// 64 characters of 0-9 and a-f.
bool is_reference_source_id(std::string_view id);

// The content file of a source id in the scope; kReferenceIdInvalid for anything but a source id.
std::expected<std::filesystem::path, std::string> reference_asset_path(const std::filesystem::path& scope,
                                                                       std::string_view source_id);

}  // namespace calvisk
