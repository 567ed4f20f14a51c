#pragma once
// The H3 creation body: the request is checked against the rules of the MiniMax-H3 model, the first
// failing rule's text is the result, and nothing is built or sent for a refused request. Pure functions.
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "video/video_task_requests.hpp"

namespace calvisk {

inline constexpr std::string_view kH3Model = "MiniMax-H3";

inline constexpr std::string_view kH3ModelInvalid = "请选择 MiniMax-H3 模型，H3-Max 不在本软件支持范围内";
inline constexpr std::string_view kH3PromptEmpty = "H3 视频提示词不能为空";
inline constexpr std::string_view kH3DurationInvalid = "H3 视频时长只能选择 5、10 或 15 秒";
inline constexpr std::string_view kH3ResolutionInvalid = "H3 分辨率只能选择 768P 或 2K";
inline constexpr std::string_view kH3RatioUnsupported = "H3 画面比例不受支持";
inline constexpr std::string_view kH3ModeUnsupported = "H3 参考模式不受支持";
inline constexpr std::string_view kH3TooManyAssets = "H3 参考素材数量超过安全上限";
inline constexpr std::string_view kH3PromptHasPictureReference = "H3 提示词中的 @图片编号必须在提交前解析";
inline constexpr std::string_view kH3TooManyIndexImages = "H3 多参考图只能上传1张索引图";
inline constexpr std::string_view kH3IndexNotImage = "H3 索引图必须是图片";
inline constexpr std::string_view kH3MediaLimits = "H3 参考素材限制为图片9张、视频3个、音频3个";
inline constexpr std::string_view kH3TextModeHasAssets = "文生视频模式不能携带参考素材";
inline constexpr std::string_view kH3TextModeNeedsRatio = "H3 文生视频必须选择明确的画面比例";
inline constexpr std::string_view kH3TooManyOriginals = "H3 多参考图模式最多上传8张原图和1张索引图";
inline constexpr std::string_view kH3ReferenceRolesMixed = "H3 多参考图模式不能混用首帧或尾帧角色";
inline constexpr std::string_view kH3IndexRequired = "H3 三张以上图片必须附带1张索引图";
inline constexpr std::string_view kH3IndexNotFirst = "H3 索引图必须排在所有原始参考素材之前";
inline constexpr std::string_view kH3IndexWithFewOriginals = "H3 一到两张图片不能附带索引图";
inline constexpr std::string_view kH3FirstFrameMissing = "首帧模式必须提供一个 first_frame 图片";
inline constexpr std::string_view kH3LastFrameMissing = "尾帧模式必须提供一个 last_frame 图片";
inline constexpr std::string_view kH3FirstLastMissing = "首尾帧模式必须按 first_frame、last_frame 顺序提供两张图片";
inline constexpr std::string_view kH3FrameModesNeedAdaptive = "H3 首帧、尾帧和首尾帧模式必须使用 adaptive 比例";
inline constexpr std::string_view kH3ReferenceUrlInvalid = "H3 参考素材 URL 无效";
inline constexpr std::string_view kH3ReferenceUrlNotPublic = "H3 参考素材必须先通过 OSS 中转为公网 HTTPS URL";
inline constexpr std::string_view kH3AssetKindUnsupported = "H3 参考素材类型不受支持";
inline constexpr std::string_view kH3AssetRoleUnsupported = "H3 参考素材角色不受支持";

inline constexpr std::size_t kH3MaxAssets = 15;

// Predicates over a request's assets; texts are compared exactly, an absent role is no role.
std::size_t count_h3_image_assets(std::span<const H3VideoAssetRequest> assets);
std::size_t count_h3_video_assets(std::span<const H3VideoAssetRequest> assets);
std::size_t count_h3_audio_assets(std::span<const H3VideoAssetRequest> assets);
// Assets with the role "reference_index", whatever their kind.
std::size_t count_h3_index_assets(std::span<const H3VideoAssetRequest> assets);
bool has_h3_index_asset_not_image(std::span<const H3VideoAssetRequest> assets);
// True when an asset is not one of the multi-reference pairs: an image with no role, "reference_image" or
// "reference_index"; a video with no role or "reference_video"; an audio with no role or "reference_audio".
bool has_h3_asset_outside_reference_roles(std::span<const H3VideoAssetRequest> assets);

// https, or http on this machine (localhost, 127.0.0.1, [::1]) for local testing; the address is trimmed.
std::expected<void, std::string> validate_h3_reference_url(std::string_view url);

// The body {content, duration, model, ratio, resolution}, or the first failing rule's text.
std::expected<nlohmann::json, std::string> build_h3_create_payload(const H3VideoGenerationCreateRequest& request);

}  // namespace calvisk
