/*
 * Checks a video task creation field by field and turns it into the JSON body of its route. Each
 * builder stops at the first failing check and returns that check's text. build_grok_video_request
 * and build_newdance_video_request accept a model by prefix, after
 * ascii_lower_keeping_brand_words. build_yundance_video_request needs an exact entry of
 * kYundanceModels. The yundance and newdance builders turn each asset into a typed reference part
 * through asset_kind and reference_part. The newdance builder also sorts asset URLs by kind into
 * flat top-level fields.
 */
#include "gateway/video_request_builders.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "core/unicode.hpp"
#include "gateway/brand_words.hpp"
#include "gateway/gateway_text.hpp"
#include "gateway/model_ids.hpp"

namespace calvisk {
namespace {

using gateway_text::is_blank;
// The checks always use the trimmed text, while some body fields keep the field as given (model in
// yundance, reference URLs in grok).
constexpr auto trim = trim_unicode_white_space;
using nlohmann::json;

// Ratios must match an entry exactly: no trimming and no case change, so " 16:9" fails.
// kSeedanceRatios serves both the yundance and newdance builders.
constexpr std::array<std::string_view, 7> kGrokVideoRatios{"1:1", "4:3", "3:4", "3:2", "2:3", "16:9", "9:16"};
constexpr std::array<std::string_view, 7> kSeedanceRatios{"1:1", "4:3", "3:4", "adaptive", "16:9", "9:16", "21:9"};
// The yundance model must equal one of these strings exactly, unlike the prefix checks of the
// other two builders.
constexpr std::array<std::string_view, 3> kYundanceModels{
    "doubao-seedance-2-0-260128", "doubao-seedance-2-0-fast-260128", "doubao-seedance-2-0-mini-260615"};

// The three kinds an asset may name; the kind picks both the JSON key and the role of its
// reference part.
enum class AssetKind { Image, Video, Audio };

// Exact lowercase match only: "Image" or " image" gives nullopt, which the callers report as an
// unsupported kind.
std::optional<AssetKind> asset_kind(std::string_view kind) {
  if (kind == "image") return AssetKind::Image;
  if (kind == "video") return AssetKind::Video;
  if (kind == "audio") return AssetKind::Audio;
  return std::nullopt;
}

// {"type": "<kind>_url", "<kind>_url": {"url": url}, "role": "reference_<kind>"}
json reference_part(AssetKind kind, std::string_view url) {
  // The key doubles as the part's "type" value. Any kind other than Image or Video falls to audio,
  // but callers only pass kinds that asset_kind produced.
  const std::string_view key = kind == AssetKind::Image   ? "image_url"
                               : kind == AssetKind::Video ? "video_url"
                                                          : "audio_url";
  const std::string_view role = kind == AssetKind::Image   ? "reference_image"
                                : kind == AssetKind::Video ? "reference_video"
                                                           : "reference_audio";
  json part = json::object();
  part["type"] = key;
  part[std::string(key)] = json{{"url", url}};
  part["role"] = role;
  return part;
}

// Compares each element with a string_view, so it works on the std::array<std::string_view, N>
// tables above.
template <typename Range>
bool contains(const Range& range, std::string_view value) {
  return std::ranges::find(range, value) != std::ranges::end(range);
}

// Prefix matching is case-sensitive. An empty text matches only an empty prefix.
bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  return std::ranges::any_of(prefixes, [&](std::string_view prefix) { return text.starts_with(prefix); });
}

// Only presence is judged here; whether the token and user id are accepted is left to the
// receiving side.
bool credentials_present(std::string_view access_token, std::string_view user_id) {
  return !is_blank(access_token) && !is_blank(user_id);
}

}  // namespace

// Check order is credentials, model, prompt, ratio, resolution, duration, reference count, then
// each URL. For example, a blank prompt with ratio "5:4" reports the empty prompt, because that
// check comes first.
std::expected<json, std::string> build_grok_video_request(const GrokVideoGenerationCreateRequest& request) {
  if (!credentials_present(request.access_token, request.user_id)) {
    return std::unexpected(std::string(kVideoCredentialsInvalid));
  }
  // The model check reads the model as supplied: a leading blank is a different model, not a typo.
  if (!starts_with_any(ascii_lower_keeping_brand_words(request.model), {"grok-imagine-video", "Zelviok"})) {
    return std::unexpected(std::string(kGrokVideoModelInvalid));
  }
  const std::string_view prompt = trim(request.prompt);
  if (prompt.empty()) return std::unexpected(std::string(kGrokVideoPromptEmpty));
  if (!contains(kGrokVideoRatios, request.ratio)) return std::unexpected(std::string(kGrokVideoRatioUnsupported));
  if (request.resolution != "480p" && request.resolution != "720p") {
    return std::unexpected(std::string(kGrokVideoResolutionInvalid));
  }
  // duration is unsigned, so "< 1" only catches 0; 16 and above fail too.
  if (request.duration < 1 || request.duration > 15) return std::unexpected(std::string(kGrokVideoDurationInvalid));
  // From 1 to 7 images; an empty list fails even when the prompt is set.
  if (request.reference_images.empty() || request.reference_images.size() > 7) {
    return std::unexpected(std::string(kGrokVideoReferenceCountInvalid));
  }
  json references = json::array();
  for (const GrokVideoReferenceImage& image : request.reference_images) {
    // A single bad URL fails the whole request, and no partial body is returned.
    if (!starts_with_any(trim(image.url), {"https://", "http://", "data:image/"})) {
      return std::unexpected(std::string(kGrokVideoReferenceUrlInvalid));
    }
    references.push_back(json{{"url", image.url}});
  }

  json body = json::object();
  // The model sent is the trimmed one, even though the check above read it untrimmed.
  body["model"] = trim(request.model);
  body["prompt"] = prompt;
  body["reference_images"] = std::move(references);
  body["duration"] = request.duration;
  body["aspect_ratio"] = request.ratio;
  body["resolution"] = request.resolution;
  return body;
}

// Check order is API key, model, ratio, resolution, duration, then prompt-or-assets, then each
// asset's URL and kind. An empty prompt is allowed when at least one asset is given.
std::expected<json, std::string> build_yundance_video_request(const VideoGenerationCreateRequest& request) {
  if (is_blank(request.api_key)) return std::unexpected(std::string(kYundanceApiKeyEmpty));
  if (!contains(kYundanceModels, request.model)) return std::unexpected(std::string(kYundanceModelUnsupported));
  if (!contains(kSeedanceRatios, request.ratio)) return std::unexpected(std::string(kYundanceRatioUnsupported));
  if (request.resolution != "480p" && request.resolution != "720p") {
    return std::unexpected(std::string(kYundanceResolutionInvalid));
  }
  // This route takes 4 to 15 seconds, unlike the 1 to 15 of the other two builders.
  if (request.duration < 4 || request.duration > 15) return std::unexpected(std::string(kYundanceDurationInvalid));
  const std::string_view prompt = trim(request.prompt);
  if (prompt.empty() && request.assets.empty()) return std::unexpected(std::string(kVideoPromptAndAssetsEmpty));

  json content = json::array();
  // The text part, if any, always comes first; asset parts follow in input order. For example, an
  // empty prompt with one image gives a content array holding only that image part.
  if (!prompt.empty()) content.push_back(json{{"type", "text"}, {"text", prompt}});
  for (const auto& asset : request.assets) {
    const std::string_view url = trim(asset.url);
    if (!starts_with_any(url, {"https://", "http://", "asset://"})) {
      return std::unexpected(std::string(kYundanceAssetUrlInvalid));
    }
    const auto kind = asset_kind(asset.kind);
    if (!kind) return std::unexpected(std::string(kYundanceAssetKindUnsupported));
    content.push_back(reference_part(*kind, url));
  }

  json body = json::object();
  body["model"] = request.model;
  body["content"] = std::move(content);
  body["resolution"] = request.resolution;
  body["ratio"] = request.ratio;
  body["duration"] = request.duration;
  body["generate_audio"] = request.generate_audio;
  // With web_search off the "tools" key is absent rather than an empty array.
  if (request.web_search) body["tools"] = json::array({json{{"type", "web_search"}}});
  return body;
}

// Check order is credentials, model prefix, prompt-or-assets, ratio, the model's resolution,
// duration, seed, then each asset. The resolution rule comes from check_video_model_resolution,
// and its error text is passed on unchanged.
std::expected<json, std::string> build_newdance_video_request(const NewdanceVideoGenerationCreateRequest& request) {
  if (!credentials_present(request.access_token, request.user_id)) {
    return std::unexpected(std::string(kVideoCredentialsInvalid));
  }
  if (!starts_with_any(ascii_lower_keeping_brand_words(request.model),
                       {"doubao-seedance-", "seedance-", "newdance-", "Zelviseed"})) {
    return std::unexpected(std::string(kNewdanceModelInvalid));
  }
  const std::string_view prompt = trim(request.prompt);
  if (prompt.empty() && request.assets.empty()) return std::unexpected(std::string(kVideoPromptAndAssetsEmpty));
  if (!contains(kSeedanceRatios, request.ratio)) return std::unexpected(std::string(kNewdanceRatioUnsupported));
  if (auto served = check_video_model_resolution(request.model, request.resolution); !served) {
    return std::unexpected(std::move(served.error()));
  }
  if (request.duration < 1 || request.duration > 15) return std::unexpected(std::string(kNewdanceDurationInvalid));
  // seed is signed; -1 and every value from 0 up pass, while -2 and below fail.
  if (request.seed < -1) return std::unexpected(std::string(kNewdanceSeedInvalid));

  json content = json::array();
  // Per-kind URL lists, filled in input order, that feed the flat top-level fields after the body
  // is built.
  std::vector<std::string> image_urls;
  std::vector<std::string> video_urls;
  std::vector<std::string> audio_urls;
  for (const auto& asset : request.assets) {
    const std::string_view url = trim(asset.url);
    if (!starts_with_any(url, {"https://", "http://"})) return std::unexpected(std::string(kNewdanceAssetUrlInvalid));
    const auto kind = asset_kind(asset.kind);
    if (!kind) return std::unexpected(std::string(kNewdanceAssetKindUnsupported));
    // Each asset lands twice: as a typed part in content, and as its trimmed URL in the list of
    // its kind.
    content.push_back(reference_part(*kind, url));
    (*kind == AssetKind::Image ? image_urls : *kind == AssetKind::Video ? video_urls : audio_urls).emplace_back(url);
  }

  // The same duration goes out both as a number and as a decimal string, for example 5 and "5".
  const std::string seconds = std::to_string(request.duration);
  json metadata = json::object();
  metadata["generate_audio"] = request.generate_audio;
  metadata["resolution"] = request.resolution;
  metadata["ratio"] = request.ratio;
  metadata["duration"] = request.duration;
  metadata["seconds"] = seconds;
  metadata["seed"] = request.seed;
  metadata["watermark"] = request.watermark;
  // A request with a prompt and no assets has no "content" key in metadata at all.
  if (!request.assets.empty()) metadata["content"] = std::move(content);

  json body = json::object();
  body["model"] = trim(request.model);
  body["prompt"] = prompt;
  body["seconds"] = seconds;
  body["duration"] = request.duration;
  body["ratio"] = request.ratio;
  body["resolution"] = request.resolution;
  body["generate_audio"] = request.generate_audio;
  body["watermark"] = request.watermark;
  body["metadata"] = std::move(metadata);

  // Set only when the single asset is an image. One image gives image, image_url and
  // input_reference; one image plus one audio skips them, but still sets reference_image_urls and
  // audio_url.
  if (request.assets.size() == 1 && image_urls.size() == 1) {
    const std::string& url = image_urls.front();
    body["image"] = url;
    body["image_url"] = url;
    body["input_reference"] = url;
    body["input_reference_role"] = "reference_image";
  }
  if (!image_urls.empty()) body["reference_image_urls"] = image_urls;
  // One video goes under the singular key; two or more go as a list under the plural key.
  if (video_urls.size() == 1) {
    body["reference_video_url"] = video_urls.front();
  } else if (video_urls.size() > 1) {
    body["reference_video_urls"] = video_urls;
  }
  // Exactly one audio gives audio_url. With two audios neither is lifted out, and they appear only
  // in metadata.content.
  if (audio_urls.size() == 1) body["audio_url"] = audio_urls.front();
  return body;
}

}  // namespace calvisk
