#pragma once
// A path chosen in a save dialog, made into a write target: the format's extension forced on it, its
// folder made canonical. The dialog confirmed the name the user saw, so when forcing the extension
// changes the name and a file already has the new one, the choice is refused rather than that file
// replaced unasked.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace calvisk {

inline constexpr std::string_view kSavePathInvalid = "模型保存路径无效";
inline constexpr std::string_view kSaveFolderUnreadablePrefix = "读取模型保存目录失败: ";
inline constexpr std::string_view kSaveFileNameInvalid = "模型文件名无效";
inline constexpr std::string_view kRenamedTargetExists = "修正扩展名后的文件已存在，请重新选择保存位置";

// `extension` without its dot, in lower case; a chosen extension equal to it in any letter case stays.
std::expected<std::filesystem::path, std::string> resolve_save_choice(std::filesystem::path chosen,
                                                                      std::string_view extension);

}  // namespace calvisk
