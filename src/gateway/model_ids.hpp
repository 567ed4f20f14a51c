#pragma once
// Model ids, branded labels and resolution tiers as the gateway expects them, and the rules that refuse
// a model-and-resolution pair a model cannot serve. Pure functions; texts are UTF-8, lengths are bytes.
#include <expected>
#include <string>
#include <string_view>

namespace calvisk {

inline constexpr std::string_view kTier1K = "1K";
inline constexpr std::string_view kTier2K = "2K";
inline constexpr std::string_view kTier3K = "3K";
inline constexpr std::string_view kTier4K = "4K";

inline constexpr std::string_view kUnsupportedSeedreamModelPrefix = "不支持的 Seedream 模型：";
inline constexpr std::string_view kSeedreamTierRefusedPrefix = "Seedream 模型 ";
inline constexpr std::string_view kSeedreamTierRefusedMiddle = " 不支持 ";
inline constexpr std::string_view kSeedreamTierRefusedSuffix = " 分辨率";
inline constexpr std::string_view kSeedreamRatioInvalidPrefix = "Seedream 画面比例无效：";
inline constexpr std::string_view kSeedreamRatioOutOfRangePrefix = "Seedream 画面比例超出范围：";
inline constexpr std::string_view kSeedreamSizeOutOfRangePrefix = "Seedream 输出尺寸超出范围：";
inline constexpr std::string_view kModelResolutionInvalidPrefix = "MODEL_RESOLUTION_INVALID:当前视频模型只支持";

// "1K", "3K" or "4K" when the trimmed, upper-cased text is one of them; "2K" for anything else.
std::string normalize_resolution_tier(std::string_view tier);

// The trimmed id without its "-2K"/"-4K" suffixes, with "-2K" or "-4K" appended for those tiers.
std::string append_resolution_suffix(std::string_view model_id, std::string_view tier);

// The id to send to the gateway for a model id or a branded image label ("Orvane图G…", "Orvane图V…").
std::string canonical_image_model_id(std::string_view model_id, std::string_view tier);

// The Seedream output size, "{width}x{height}", for a model, an aspect ratio ("16:9") and a tier.
std::expected<std::string, std::string> seedream_size_for_ratio(std::string_view model_id, std::string_view ratio,
                                                                std::string_view tier);

// The name the image generation side knows the Seedream size rule by; the same rule.
std::expected<std::string, std::string> normalize_seedream_model_id(std::string_view model_id, std::string_view ratio,
                                                                    std::string_view tier);

// Nothing when the newdance model (id or branded "Zelviseed2.0…" label) serves the resolution, else the
// "MODEL_RESOLUTION_INVALID:" text listing what it serves.
std::expected<void, std::string> check_video_model_resolution(std::string_view model_id, std::string_view resolution);

}  // namespace calvisk
