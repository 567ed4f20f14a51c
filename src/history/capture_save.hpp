#pragma once
// 3D view captures stored in the project folder as "3d-capture-<T>-<n>.<ext>". Each goes through the safe
// writer (temporary file, flush, exclusive publish): a name already taken moves the capture to
// "3d-capture-<T>-<n>-<k>.<ext>" instead of overwriting what is there. No sidecar is written; the page
// keeps the captures' history itself.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "history/generated_image_save.hpp"
#include "platform/folders.hpp"

namespace calvisk {

inline constexpr std::string_view kCaptureSource = "3d-view-capture";
inline constexpr std::string_view kCaptureDefaultName = "3D截图.png";
inline constexpr std::string_view kCapturesNotArray = "3D截图数据格式无效";
inline constexpr std::string_view kCaptureFolderFailed = "创建3D截图保存目录失败 ";
inline constexpr std::string_view kCaptureSaveFailed = "保存3D截图失败 ";

// "第 n 张3D截图缺少图片数据" and "第 n 张3D截图不是有效图片".
std::string capture_missing_data_text(std::size_t n);
std::string capture_not_image_text(std::size_t n);

std::expected<nlohmann::json, std::string> save_3d_captures_to_history(const Folders& folders,
                                                                       const nlohmann::json& captures,
                                                                       const std::optional<std::string>& output_dir,
                                                                       const std::optional<std::string>& project_name,
                                                                       const WallClockMs& clock = system_clock_ms);

}  // namespace calvisk
