/*
 * Checks an H3 video creation request and builds the gateway body from it. build_h3_create_payload
 * tests, in order, the model, prompt, duration, resolution, ratio, mode, asset count, picture
 * marker, index-image rules and per-kind limits, then the mode's asset layout in check_mode. Only
 * after that does it add one content entry per asset behind the prompt's text entry. Every check
 * returns its message at the first failure, so an earlier rule hides later ones. The counting and
 * role helpers are exported and shared with the mode rules.
 */
#include "video/h3_payload.hpp"

#include <algorithm>
#include <array>

#include "core/unicode.hpp"
#include "gateway/gateway_text.hpp"
#include "net/url.hpp"

namespace calvisk {
namespace {

using nlohmann::json;
using Assets = std::span<const H3VideoAssetRequest>;

// Resolution, ratio and mode are matched exactly and case-sensitively, without the trimming the
// model and prompt get.
constexpr std::array<std::string_view, 2> kResolutions{"768P", "2K"};
constexpr std::array<std::string_view, 7> kRatios{"1:1", "4:3", "3:4", "16:9", "9:16", "21:9", "adaptive"};
constexpr std::array<std::string_view, 5> kModes{"text", "reference", "first_frame", "last_frame", "first_last"};
constexpr std::array<std::string_view, 6> kRoles{"first_frame",     "last_frame",      "reference_index",
                                                 "reference_image", "reference_video", "reference_audio"};
constexpr std::string_view kIndexRole = "reference_index";
constexpr std::string_view kPictureReference = "@图片";
constexpr std::size_t kMaxImages = 9;
constexpr std::size_t kMaxVideos = 3;
constexpr std::size_t kMaxAudios = 3;
// The limit on non-index images in reference mode, separate from the overall image limit.
constexpr std::size_t kMaxOriginals = 8;

template <std::size_t N>
bool one_of(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::ranges::find(words, text) != words.end();
}

std::size_t count_kind(Assets assets, std::string_view kind) {
  return static_cast<std::size_t>(std::ranges::count_if(assets, [&](const auto& a) { return a.kind == kind; }));
}

// An asset without a role never matches any role.
bool has_role(const H3VideoAssetRequest& asset, std::string_view role) { return asset.role && *asset.role == role; }

// An image may carry no role, reference_image or reference_index; a video or audio may carry no
// role or its own reference role; any other kind is refused.
bool allowed_reference_pair(const H3VideoAssetRequest& asset) {
  const auto& role = asset.role;
  if (asset.kind == "image") return !role || *role == "reference_image" || *role == kIndexRole;
  if (asset.kind == "video") return !role || *role == "reference_video";
  if (asset.kind == "audio") return !role || *role == "reference_audio";
  return false;
}

// Exactly one image with the frame role.
bool single_frame(Assets assets, std::string_view role) {
  return assets.size() == 1 && assets[0].kind == "image" && has_role(assets[0], role);
}

// Order matters: two images given as last then first are refused.
bool first_last_frames(Assets assets) {
  return assets.size() == 2 && assets[0].kind == "image" && has_role(assets[0], "first_frame") &&
         assets[1].kind == "image" && has_role(assets[1], "last_frame");
}

std::expected<void, std::string> check_mode(const H3VideoGenerationCreateRequest& request) {
  const Assets assets = request.assets;
  const std::string& mode = request.mode;
  // Text mode needs no assets and a fixed ratio, not "adaptive".
  if (mode == "text") {
    if (!assets.empty()) return std::unexpected(std::string(kH3TextModeHasAssets));
    if (request.ratio == "adaptive") return std::unexpected(std::string(kH3TextModeNeedsRatio));
    return {};
  }
  if (mode == "reference") {
    const std::size_t images = count_h3_image_assets(assets);
    const std::size_t index = count_h3_index_assets(assets);
    // Originals are images minus the index image, never below zero. For example, 4 images with one
    // index give 3 originals, which is allowed; 3 images without an index are refused; an index
    // with only 2 originals is refused.
    const std::size_t originals = images > index ? images - index : 0;
    if (originals > kMaxOriginals) return std::unexpected(std::string(kH3TooManyOriginals));
    if (has_h3_asset_outside_reference_roles(assets)) return std::unexpected(std::string(kH3ReferenceRolesMixed));
    if (originals >= 3 && index == 0) return std::unexpected(std::string(kH3IndexRequired));
    if (index > 0) {
      // The index image must come first; assets[0] exists because index > 0.
      if (!has_role(assets[0], kIndexRole)) return std::unexpected(std::string(kH3IndexNotFirst));
      if (originals < 3) return std::unexpected(std::string(kH3IndexWithFewOriginals));
    }
    return {};
  }
  // Reached only for the three frame modes, because the mode was checked against kModes before
  // check_mode. Each frame mode also falls through to the adaptive-ratio rule below.
  if (mode == "first_frame" && !single_frame(assets, "first_frame")) {
    return std::unexpected(std::string(kH3FirstFrameMissing));
  }
  if (mode == "last_frame" && !single_frame(assets, "last_frame")) {
    return std::unexpected(std::string(kH3LastFrameMissing));
  }
  if (mode == "first_last" && !first_last_frames(assets)) return std::unexpected(std::string(kH3FirstLastMissing));
  if (request.ratio != "adaptive") return std::unexpected(std::string(kH3FrameModesNeedAdaptive));
  return {};
}

}  // namespace

std::size_t count_h3_image_assets(Assets assets) { return count_kind(assets, "image"); }
std::size_t count_h3_video_assets(Assets assets) { return count_kind(assets, "video"); }
std::size_t count_h3_audio_assets(Assets assets) { return count_kind(assets, "audio"); }

// Counts the index role on any kind; a non-image index is refused separately.
std::size_t count_h3_index_assets(Assets assets) {
  return static_cast<std::size_t>(std::ranges::count_if(assets, [](const auto& a) { return has_role(a, kIndexRole); }));
}

bool has_h3_index_asset_not_image(Assets assets) {
  return std::ranges::any_of(assets, [](const auto& a) { return has_role(a, kIndexRole) && a.kind != "image"; });
}

bool has_h3_asset_outside_reference_roles(Assets assets) {
  return !std::ranges::all_of(assets, allowed_reference_pair);
}

// Trimmed before parsing. Any HTTPS host passes, plain HTTP passes only for the three loopback
// hosts, and everything else is refused as not public.
std::expected<void, std::string> validate_h3_reference_url(std::string_view url) {
  auto parsed = Url::parse(trim_unicode_white_space(url));
  if (!parsed) return std::unexpected(std::string(kH3ReferenceUrlInvalid));
  if (parsed->scheme() == "https") return {};
  const std::string& host = parsed->host();
  if (parsed->scheme() == "http" && (host == "localhost" || host == "127.0.0.1" || host == "[::1]")) return {};
  return std::unexpected(std::string(kH3ReferenceUrlNotPublic));
}

std::expected<json, std::string> build_h3_create_payload(const H3VideoGenerationCreateRequest& request) {
  const Assets assets = request.assets;
  // The model is compared trimmed and without ASCII case, but the body always sends kH3Model's own
  // spelling.
  if (!gateway_text::equals_ignoring_ascii_case(trim_unicode_white_space(request.model), kH3Model)) {
    return std::unexpected(std::string(kH3ModelInvalid));
  }
  const std::string_view prompt = trim_unicode_white_space(request.prompt);
  if (prompt.empty()) return std::unexpected(std::string(kH3PromptEmpty));
  // Only 5, 10 or 15 are accepted; any other value, including 0, is refused.
  if (request.duration != 5 && request.duration != 10 && request.duration != 15) {
    return std::unexpected(std::string(kH3DurationInvalid));
  }
  if (!one_of(request.resolution, kResolutions)) return std::unexpected(std::string(kH3ResolutionInvalid));
  if (!one_of(request.ratio, kRatios)) return std::unexpected(std::string(kH3RatioUnsupported));
  if (!one_of(request.mode, kModes)) return std::unexpected(std::string(kH3ModeUnsupported));
  if (assets.size() > kH3MaxAssets) return std::unexpected(std::string(kH3TooManyAssets));
  // Searched in the untrimmed prompt, which holds the same characters as the trimmed one.
  if (request.prompt.find(kPictureReference) != std::string::npos) {
    return std::unexpected(std::string(kH3PromptHasPictureReference));
  }
  if (count_h3_index_assets(assets) > 1) return std::unexpected(std::string(kH3TooManyIndexImages));
  if (has_h3_index_asset_not_image(assets)) return std::unexpected(std::string(kH3IndexNotImage));
  if (count_h3_image_assets(assets) > kMaxImages || count_h3_video_assets(assets) > kMaxVideos ||
      count_h3_audio_assets(assets) > kMaxAudios) {
    return std::unexpected(std::string(kH3MediaLimits));
  }
  if (auto mode = check_mode(request); !mode) return std::unexpected(std::move(mode.error()));

  // The text entry is always first and holds the trimmed prompt.
  json content = json::array({{{"type", "text"}, {"text", std::string(prompt)}}});
  for (const auto& asset : assets) {
    // Addresses are checked in asset order, and the first bad one stops the build.
    if (auto url = validate_h3_reference_url(asset.url); !url) return std::unexpected(std::move(url.error()));
    // The mode rules leave only the three kinds and the six roles; kept as a last guard of the body.
    if (asset.kind != "image" && asset.kind != "video" && asset.kind != "audio") {
      return std::unexpected(std::string(kH3AssetKindUnsupported));
    }
    // A missing role becomes reference_<kind>. For example, a video without a role gives
    // {"type":"video_url","video_url":{"url":...},"role":"reference_video"}.
    const std::string role = asset.role.value_or("reference_" + asset.kind);
    if (!one_of(std::string_view(role), kRoles)) return std::unexpected(std::string(kH3AssetRoleUnsupported));
    const std::string type = asset.kind + "_url";
    content.push_back({{"type", type},
                       {type, {{"url", std::string(trim_unicode_white_space(asset.url))}}},
                       {"role", role}});
  }
  return json{{"model", kH3Model},
              {"content", std::move(content)},
              {"resolution", request.resolution},
              {"duration", request.duration},
              {"ratio", request.ratio}};
}

}  // namespace calvisk
