/*
 * Normalizes model ids and resolution tiers and decides which tiers, ratios and resolutions a
 * model may use. Tier text passes through normalize_resolution_tier before any comparison, so
 * later tests see only canonical tiers. Ids are trimmed and lowered for lookups, while error texts
 * quote the caller's input. seedream_size_for_ratio chains model lookup, tier check, ratio parse,
 * ratio range and pixel range, stopping at the first failure.
 */
#include "gateway/model_ids.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>

#include "core/unicode.hpp"
#include "gateway/brand_words.hpp"
#include "gateway/gateway_text.hpp"

namespace calvisk {
namespace {

constexpr auto trim = trim_unicode_white_space;
using gateway_text::equals_ignoring_ascii_case;
using gateway_text::remove_all_suffixes;

bool ascii_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// "-1k" .. "-4K": the resolution suffix a branded image label may already carry.
bool ends_with_branded_tier_suffix(std::string_view text) {
  // Looks only at the last three bytes, so "-2k" and "-4K" match while "-5k" does not.
  if (text.size() < 3) return false;
  const std::string_view tail = text.substr(text.size() - 3);
  return tail[0] == '-' && tail[1] >= '1' && tail[1] <= '4' && (tail[2] == 'k' || tail[2] == 'K');
}

// Decimal floating point over the whole text, nothing around it.
std::optional<double> parse_decimal(std::string_view text) {
  // from_chars rejects a leading '+', so one is dropped unless another sign follows. "+1.5"
  // parses, "++1" and "+-1" do not, and trailing text fails the whole parse.
  if (text.starts_with('+') && text.size() > 1 && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

constexpr std::array<std::string_view, 3> kSeedreamTiersAll{kTier2K, kTier3K, kTier4K};
constexpr std::array<std::string_view, 1> kSeedreamTiers2K{kTier2K};

// Checks run in order on a lowered id: the two plain 5.0 names, then the doubao pro or plain
// prefix followed by exactly six digits, then any other "seedream-" id, which gets 2K only.
// Everything else, including other doubao ids, is no model.
std::optional<std::span<const std::string_view>> seedream_allowed_tiers(std::string_view lowered) {
  constexpr std::string_view kDoubaoPro = "doubao-seedream-5-0-pro-";
  constexpr std::string_view kDoubao = "doubao-seedream-5-0-";
  if (lowered == "seedream-5-0" || lowered == "seedream-5.0") return kSeedreamTiersAll;
  if (lowered == "seedream-5-0-pro" || lowered == "seedream-5.0-pro") return kSeedreamTiers2K;
  if (lowered.size() == kDoubaoPro.size() + 6 && lowered.starts_with(kDoubaoPro) &&
      ascii_digits(lowered.substr(kDoubaoPro.size())))
    return kSeedreamTiers2K;
  if (lowered.size() == kDoubao.size() + 6 && lowered.starts_with(kDoubao) &&
      ascii_digits(lowered.substr(kDoubao.size())))
    return kSeedreamTiersAll;
  if (lowered.starts_with("seedream-")) return kSeedreamTiers2K;
  return std::nullopt;
}

// A suffix the newdance rule strips before the lookup: a resolution or a duration such as "10s".
bool is_video_model_suffix(std::string_view part) {
  // Matches a resolution from the fixed list or a number followed by "s", such as "10s"; a lone
  // "s" is not a suffix.
  if (part == "480p" || part == "720p" || part == "1080p" || part == "4k") return true;
  return part.size() >= 2 && part.back() == 's' && ascii_digits(part.substr(0, part.size() - 1));
}

constexpr std::array<std::string_view, 4> kVideoResolutionsFull{"480p", "720p", "1080p", "4k"};
constexpr std::array<std::string_view, 2> kVideoResolutionsLight{"480p", "720p"};
constexpr std::array<std::string_view, 3> kVideoResolutionsDefault{"480p", "720p", "1080p"};

// Matches the stripped id exactly; an id in neither list gets the default three resolutions rather
// than a refusal.
std::span<const std::string_view> video_model_resolutions(std::string_view id) {
  constexpr std::array<std::string_view, 4> kFull{"seedance-2.0", "seedance-2-0", "Zelviseed2.0", "Zelviseed2.0-2.0"};
  constexpr std::array<std::string_view, 6> kLight{"seedance-2.0-mini", "seedance-2-0-mini", "seedance-2.0-fast",
                                                   "seedance-2-0-fast", "Zelviseed2.0-mini", "Zelviseed2.0-fast"};
  if (std::ranges::find(kFull, id) != kFull.end()) return kVideoResolutionsFull;
  if (std::ranges::find(kLight, id) != kLight.end()) return kVideoResolutionsLight;
  return kVideoResolutionsDefault;
}

}  // namespace

std::string normalize_resolution_tier(std::string_view tier) {
  const std::string upper = ascii_upper_keeping_brand_words(trim(tier));
  if (upper == kTier1K || upper == kTier3K || upper == kTier4K) return upper;
  return std::string(kTier2K);
}

std::string append_resolution_suffix(std::string_view model_id, std::string_view tier) {
  std::string_view id = trim(model_id);
  // Each spelling is stripped in turn before the tier is added, so "x-2K" with tier "4k" gives
  // "x-4K", while 1K and 3K leave the id bare.
  for (const std::string_view suffix : {"-2K", "-2k", "-4K", "-4k"}) remove_all_suffixes(id, suffix);
  const std::string normalized = normalize_resolution_tier(tier);
  if (normalized == kTier2K || normalized == kTier4K) return std::string(id) + "-" + normalized;
  return std::string(id);
}

std::string canonical_image_model_id(std::string_view model_id, std::string_view tier) {
  std::string_view id = trim(model_id);
  if (equals_ignoring_ascii_case(id, "qwen-image-3.0-pro")) return std::string(id);
  // Branded labels drop every -1k..-4k tail and always take the tier, 1K and 3K included, so
  // "…-2k" with "3k" ends in "-3K".
  if (id.starts_with("Orvane图G") || id.starts_with("Orvane图V")) {
    while (ends_with_branded_tier_suffix(id)) id.remove_suffix(3);
    return std::string(id) + "-" + normalize_resolution_tier(tier);
  }
  return append_resolution_suffix(id, tier);
}

std::expected<std::string, std::string> seedream_size_for_ratio(std::string_view model_id, std::string_view ratio,
                                                                std::string_view tier) {
  const std::string lowered = ascii_lower_keeping_brand_words(trim(model_id));
  const auto allowed = seedream_allowed_tiers(lowered);
  if (!allowed) return std::unexpected(std::string(kUnsupportedSeedreamModelPrefix) + std::string(model_id));

  const std::string normalized = normalize_resolution_tier(tier);
  // Unknown tiers have already become 2K, so only an explicit 1K, or 3K/4K on a 2K-only model, is
  // refused here.
  if (std::ranges::find(*allowed, normalized) == allowed->end()) {
    return std::unexpected(std::string(kSeedreamTierRefusedPrefix) + std::string(model_id) +
                           std::string(kSeedreamTierRefusedMiddle) + normalized +
                           std::string(kSeedreamTierRefusedSuffix));
  }

  const std::string_view trimmed_ratio = trim(ratio);
  const std::size_t colon = trimmed_ratio.find(':');
  std::optional<double> first;
  std::optional<double> second;
  if (colon != std::string_view::npos) {
    first = parse_decimal(trimmed_ratio.substr(0, colon));
    second = parse_decimal(trimmed_ratio.substr(colon + 1));
  }
  // Without a colon both values stay empty, so "16x9" counts as invalid, as does any side that is
  // not a complete decimal.
  if (!first || !second) return std::unexpected(std::string(kSeedreamRatioInvalidPrefix) + std::string(ratio));

  const double r = *first / *second;
  // "1:0", "0:0" and "0:1" fail here through an infinite, NaN or too small quotient, as does a
  // ratio with exactly one negative side.
  if (!std::isfinite(r) || r < 1.0 / 16.0 || r > 16.0) {
    return std::unexpected(std::string(kSeedreamRatioOutOfRangePrefix) + std::string(ratio));
  }

  // The tier sets the side of a square of equal area, and the ratio's square root stretches it.
  // For 16:9 at 2K, round(341.33)=341 and round(192)=192 eighths give "2728x1536".
  const double base = normalized == kTier4K ? 4096.0 : normalized == kTier3K ? 3072.0 : 2048.0;
  const double root = std::sqrt(r);
  // Multiples of 8, never below 8: std::round takes halves away from zero.
  const std::int64_t width = 8 * std::max<std::int64_t>(1, static_cast<std::int64_t>(std::round(root * base / 8.0)));
  const std::int64_t height = 8 * std::max<std::int64_t>(1, static_cast<std::int64_t>(std::round(base / root / 8.0)));
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  const std::int64_t pixels = width * height;
  // The pixel bounds can refuse a size the earlier checks allowed, and the error quotes the
  // computed size.
  if (pixels < 1'027'604 || pixels > 17'112'760) {
    return std::unexpected(std::string(kSeedreamSizeOutOfRangePrefix) + size);
  }
  return size;
}

std::expected<std::string, std::string> normalize_seedream_model_id(std::string_view model_id, std::string_view ratio,
                                                                    std::string_view tier) {
  return seedream_size_for_ratio(model_id, ratio, tier);
}

std::expected<void, std::string> check_video_model_resolution(std::string_view model_id, std::string_view resolution) {
  const std::string lowered = ascii_lower_keeping_brand_words(trim(model_id));
  std::string_view id = lowered;
  // Only one leading "doubao-" is dropped. Trailing parts are then removed while each is a
  // resolution or a duration, so "doubao-seedance-2-0-fast-720p-10s" becomes "seedance-2-0-fast".
  if (id.starts_with("doubao-")) id.remove_prefix(7);
  for (std::size_t dash = id.rfind('-'); dash != std::string_view::npos; dash = id.rfind('-')) {
    if (!is_video_model_suffix(id.substr(dash + 1))) break;
    id = id.substr(0, dash);
  }

  const auto served = video_model_resolutions(id);
  // The resolution is compared exactly, without trimming or case folding, so "720P" is refused.
  // The message joins the served list with "、" and ends with "。".
  if (std::ranges::find(served, resolution) != served.end()) return {};
  std::string message(kModelResolutionInvalidPrefix);
  for (std::size_t i = 0; i < served.size(); ++i) {
    if (i > 0) message += "、";
    message += served[i];
  }
  message += "。";
  return std::unexpected(message);
}

}  // namespace calvisk
