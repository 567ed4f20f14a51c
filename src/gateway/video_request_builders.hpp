/*
 * Declares the texts that the three builders return on a failed check, and the builders
 * themselves. A caller gets either a JSON body or exactly one of these texts, or a text from
 * check_video_model_resolution in the newdance builder's case. The grok texts belong to
 * build_grok_video_request only. Some constants are shared across routes, as marked below.
 */
#pragma once
// Checks and JSON bodies of the video task creations: the Grok and newdance routes of the gateway and
// the provider's own task API ("yundance"). The first failing check is the result; nothing is sent.
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "gateway/video_requests.hpp"

namespace calvisk {

// Shared by the grok and newdance builders, both of which need a non-blank token and user id.
inline constexpr std::string_view kVideoCredentialsInvalid = "当前账号模型调用凭据无效，请重新登录";
inline constexpr std::string_view kGrokVideoModelInvalid = "请选择 Grok Imagine Video 模型";
inline constexpr std::string_view kGrokVideoPromptEmpty = "Grok 视频提示词不能为空";
inline constexpr std::string_view kGrokVideoRatioUnsupported = "Grok 视频画面比例不受支持";
inline constexpr std::string_view kGrokVideoResolutionInvalid = "Grok 多参考图视频分辨率必须是 480p 或 720p";
inline constexpr std::string_view kGrokVideoDurationInvalid = "Grok 视频时长必须在 1-15 秒之间";
inline constexpr std::string_view kGrokVideoReferenceCountInvalid = "Grok 参考图片数量必须在 1-7 张之间";
inline constexpr std::string_view kGrokVideoReferenceUrlInvalid = "Grok 参考图片必须是公网 URL 或图片 data URL";

// Texts of build_yundance_video_request, apart from the shared kVideoPromptAndAssetsEmpty.
inline constexpr std::string_view kYundanceApiKeyEmpty = "yundance API Key 不能为空";
inline constexpr std::string_view kYundanceModelUnsupported = "不支持的视频模型";
inline constexpr std::string_view kYundanceRatioUnsupported = "不支持的画面比例";
inline constexpr std::string_view kYundanceResolutionInvalid = "分辨率必须是 480p 或 720p";
inline constexpr std::string_view kYundanceDurationInvalid = "当前 yundance 2.0 视频时长必须在 4-15 秒之间";
// Shared by the yundance and newdance builders, which accept an empty prompt as long as assets are
// given.
inline constexpr std::string_view kVideoPromptAndAssetsEmpty = "视频提示词和参考素材不能同时为空";
inline constexpr std::string_view kYundanceAssetUrlInvalid = "参考素材必须先通过 PictShare OSS 中转为公网 URL";
inline constexpr std::string_view kYundanceAssetKindUnsupported = "参考素材类型不受支持";

// The newdance builder's resolution failures are not among these; that text comes from
// check_video_model_resolution.
inline constexpr std::string_view kNewdanceModelInvalid = "请选择 newdance 视频模型";
inline constexpr std::string_view kNewdanceRatioUnsupported = "newdance 视频画面比例不受支持";
inline constexpr std::string_view kNewdanceDurationInvalid = "newdance 视频时长必须在 1-15 秒之间";
inline constexpr std::string_view kNewdanceSeedInvalid = "newdance 随机种子必须为 -1 或非负整数";
inline constexpr std::string_view kNewdanceAssetUrlInvalid = "newdance 参考素材必须先通过 OSS 中转为公网 URL";
inline constexpr std::string_view kNewdanceAssetKindUnsupported = "newdance 参考素材类型不受支持";

// All three read their request only and return by value, so a failed build leaves nothing
// half-filled for the caller.
std::expected<nlohmann::json, std::string> build_grok_video_request(const GrokVideoGenerationCreateRequest& request);
std::expected<nlohmann::json, std::string> build_yundance_video_request(const VideoGenerationCreateRequest& request);
std::expected<nlohmann::json, std::string> build_newdance_video_request(const NewdanceVideoGenerationCreateRequest& request);

}  // namespace calvisk
