/*
 * Tests model id handling: ASCII case folding that leaves brand words as spelled, normalization of
 * the resolution tier, canonical image model ids with tier suffixes, size lookup per ratio and
 * tier with model-class checks, and resolution checks for video models. Each table passes inputs
 * to one function and compares the value, or the error text when the call refuses.
 */
#include "gateway/model_ids.hpp"

#include <gtest/gtest.h>

#include <string>

#include "gateway/brand_words.hpp"

namespace calvisk {
namespace {

// Only ASCII letters change case, and a brand word kept at the start of a longer token keeps its
// spelling while the rest folds: "ZelviSeed" becomes "Zelviseed".
TEST(BrandWords, FoldsAsciiButKeepsBrandWordsAsWritten) {
  EXPECT_EQ(ascii_lower_keeping_brand_words("Orvane图G2-4K ZelviSeed GROK"), "Orvane图g2-4k Zelviseed grok");
  EXPECT_EQ(ascii_upper_keeping_brand_words("Zelvi-x orvane"), "Zelvi-X ORVANE");
  // Only the exact brand spelling is protected; other spellings fold like any text.
  EXPECT_EQ(ascii_lower_keeping_brand_words("ZELVI ORVANE"), "zelvi orvane");
  // Non-ASCII letters such as Ä are left exactly as written.
  EXPECT_EQ(ascii_lower_keeping_brand_words("ÄÖ É"), "ÄÖ É");
}

// Input is trimmed, including the ideographic space U+3000, and case-folded; only 1K to 4K
// survive, and an empty value, 8K or "4 K" becomes 2K.
TEST(NormalizeResolutionTier, MapsEveryOtherTextTo2K) {
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {" 4k ", "4K"}, {"1k", "1K"}, {"3K", "3K"},  {"2k", "2K"},
      {"", "2K"},     {"8K", "2K"}, {"4 K", "2K"}, {"\u30004k\u3000", "4K"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_resolution_tier(c.input), c.expected) << c.input;
}

// Plain models carry a "-2K" or "-4K" suffix only for those tiers, so 1K and 3K drop it, and
// repeated "-4k" tails are all removed. Qwen ids stay unchanged, and brand-prefixed ids also take
// "-1K" and "-3K". A bogus tier counts as 2K, and "-5k" is not a tier suffix, so it stays. The
// lower-case "orvane" spelling is treated as a plain model.
TEST(CanonicalImageModelId, AppliesSuffixRules) {
  const struct {
    std::string model;
    std::string tier;
    std::string expected;
  } cases[] = {
      {"gpt-image-2", "4k", "gpt-image-2-4K"},
      {"gpt-image-2-2K", "1K", "gpt-image-2"},
      {"gpt-image-2-2K", "2K", "gpt-image-2-2K"},
      {"gpt-image-2", "3K", "gpt-image-2"},
      {"gpt-image-2", "", "gpt-image-2-2K"},
      {" gpt-image-2-4k-4k ", "4K", "gpt-image-2-4K"},
      // The "-2K" steps run before "-4k" is removed, so a "-2K" below a "-4k" stays.
      {"gpt-image-2-2K-4k", "4K", "gpt-image-2-2K-4K"},
      {"m-2K-4K", "1K", "m-2K"},
      {"  QWEN-IMAGE-3.0-PRO ", "4K", "QWEN-IMAGE-3.0-PRO"},
      {"qwen-image-3.0-pro", "1K", "qwen-image-3.0-pro"},
      {"Orvane图G2-2k", "1K", "Orvane图G2-1K"},
      {"Orvane图V1-4K-2K", "3k", "Orvane图V1-3K"},
      {"Orvane图G2", "bogus", "Orvane图G2-2K"},
      {"Orvane图G2-5k", "1K", "Orvane图G2-5k-1K"},
      {"orvane图G2-2K", "1K", "orvane图G2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical_image_model_id(c.model, c.tier), c.expected) << c.model << " / " << c.tier;
  }
}

// The text is trimmed and an existing "-4k" is replaced. With tier 1K nothing is added and the
// existing "-1K" is left alone.
TEST(AppendResolutionSuffix, KeepsOnly2KAnd4KSuffixes) {
  EXPECT_EQ(append_resolution_suffix(" m-4k ", "2k"), "m-2K");
  EXPECT_EQ(append_resolution_suffix("m-1K", "1K"), "m-1K");
}

// Every size in this table is a multiple of 8 on each side and close to the tier squared in
// pixels, e.g. 2728 × 1536 = 4,190,208 against 2048² = 4,194,304.
TEST(SeedreamSizeForRatio, CommonRatiosPerTier) {
  const struct {
    std::string ratio;
    std::string size_2k, size_3k, size_4k;
  } rows[] = {
      {"1:1", "2048x2048", "3072x3072", "4096x4096"},  {"16:9", "2728x1536", "4096x2304", "5464x3072"},
      {"9:16", "1536x2728", "2304x4096", "3072x5464"}, {"4:3", "2368x1776", "3544x2664", "4728x3544"},
      {"3:2", "2512x1672", "3760x2512", "5016x3344"},  {"21:9", "3128x1344", "4696x2008", "6256x2680"},
      {"16:1", "8192x512", "12288x768", "16384x1024"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(seedream_size_for_ratio("seedream-5-0", row.ratio, "2K").value_or("?"), row.size_2k) << row.ratio;
    EXPECT_EQ(seedream_size_for_ratio("seedream-5-0", row.ratio, "3K").value_or("?"), row.size_3k) << row.ratio;
    EXPECT_EQ(seedream_size_for_ratio("seedream-5-0", row.ratio, "4K").value_or("?"), row.size_4k) << row.ratio;
  }
}

// Model names are trimmed and compared case-insensitively, with "5.0" and "5-0" treated alike. Pro
// models refuse 4K, 4-0 models accept only 2K, 1K is refused throughout, and an empty tier means
// 2K. The ratio must be a:b without spaces, with both parts above zero and within 1:16 to 16:1;
// 1.5:1 gives the same size as 3:2.
TEST(SeedreamSizeForRatio, ModelClassesAndRefusals) {
  const struct {
    std::string model, ratio, tier;
    std::string expected;  // size, or the error text
  } cases[] = {
      {"Seedream-5.0", "1:1", "4k", "4096x4096"},
      {" seedream-5.0 ", " 1:1 ", "3K", "3072x3072"},
      {"seedream-5-0-pro", "16:9", "4K", "Seedream 模型 seedream-5-0-pro 不支持 4K 分辨率"},
      {"seedream-5.0-pro", "1:1", "", "2048x2048"},
      {"doubao-seedream-5-0-pro-260128", "1:1", "4K", "Seedream 模型 doubao-seedream-5-0-pro-260128 不支持 4K 分辨率"},
      {"doubao-seedream-5-0-260128", "1:1", "4K", "4096x4096"},
      {"doubao-seedream-5-0-2601280", "1:1", "2K", "不支持的 Seedream 模型：doubao-seedream-5-0-2601280"},
      {"doubao-seedream-4-0-250828", "1:1", "2K", "不支持的 Seedream 模型：doubao-seedream-4-0-250828"},
      {"seedream-4-0", "1:1", "2K", "2048x2048"},
      {"seedream-4-0", "1:1", "3K", "Seedream 模型 seedream-4-0 不支持 3K 分辨率"},
      {"seedream-5-0", "1:1", "1K", "Seedream 模型 seedream-5-0 不支持 1K 分辨率"},
      {" gpt-image-2", "1:1", "2K", "不支持的 Seedream 模型： gpt-image-2"},
      {"seedream-5-0", "16 : 9", "2K", "Seedream 画面比例无效：16 : 9"},
      {"seedream-5-0", "16/9", "2K", "Seedream 画面比例无效：16/9"},
      {"seedream-5-0", "16:", "2K", "Seedream 画面比例无效：16:"},
      {"seedream-5-0", "0:1", "2K", "Seedream 画面比例超出范围：0:1"},
      {"seedream-5-0", "1:0", "2K", "Seedream 画面比例超出范围：1:0"},
      {"seedream-5-0", "0:0", "2K", "Seedream 画面比例超出范围：0:0"},
      {"seedream-5-0", "17:1", "2K", "Seedream 画面比例超出范围：17:1"},
      {"seedream-5-0", "1:16", "2K", "512x8192"},
      {"seedream-5-0", "1.5:1", "2K", "2512x1672"},
  };
  for (const auto& c : cases) {
    const auto result = seedream_size_for_ratio(c.model, c.ratio, c.tier);
    EXPECT_EQ(result ? *result : result.error(), c.expected) << c.model << " " << c.ratio << " " << c.tier;
  }
}

// Both names give the same result for the same inputs, including the same error text.
TEST(SeedreamSizeForRatio, IsTheRuleBehindNormalizeSeedreamModelId) {
  EXPECT_EQ(normalize_seedream_model_id("seedream-5-0", "16:9", "2K").value_or("?"), "2728x1536");
  EXPECT_EQ(normalize_seedream_model_id("x", "16:9", "2K").error(), "不支持的 Seedream 模型：x");
}

// Light models (fast-720p, mini) stop at 720p, and other models accept 1080p but not 4k. The
// 4k-capable list shows up only for seedance-2.0-style names, and "720P" is refused there, so the
// resolution text is compared case-sensitively. Trailing "-" or "-s" fall back to the plain list.
TEST(CheckVideoModelResolution, TableAndSuffixes) {
  const std::string light = "MODEL_RESOLUTION_INVALID:当前视频模型只支持480p、720p。";
  const std::string plain = "MODEL_RESOLUTION_INVALID:当前视频模型只支持480p、720p、1080p。";
  const struct {
    std::string model, resolution;
    std::string expected;  // "" when served
  } cases[] = {
      {"doubao-seedance-2.0-fast-720p-10s", "1080p", light},
      {"doubao-seedance-2.0-fast-720p-10s", "720p", ""},
      {"Zelviseed2.0-2.0-1080p", "4k", ""},
      {"ZelviSeed2.0-mini", "720p", ""},
      {"ZelviSeed2.0-mini", "1080p", light},
      {"zelviseed2.0", "4k", plain},
      {"some-other-model", "1080p", ""},
      {"some-other-model", "4k", plain},
      {"seedance-2.0", "720P", "MODEL_RESOLUTION_INVALID:当前视频模型只支持480p、720p、1080p、4k。"},
      {" SEEDANCE-2-0-4K-5S ", "4k", ""},
      {"seedance-2-0-", "4k", plain},
      {"seedance-2-0-s", "4k", plain},
  };
  for (const auto& c : cases) {
    const auto result = check_video_model_resolution(c.model, c.resolution);
    EXPECT_EQ(result ? std::string() : result.error(), c.expected) << c.model << " " << c.resolution;
  }
}

}  // namespace
}  // namespace calvisk
