// The H3 creation rules in their order, the predicates over the assets, the reference address rule and
// the body that is sent.
#include <gtest/gtest.h>

#include "failure_text.hpp"

#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "video/h3_payload.hpp"

namespace calvisk {
namespace {

using nlohmann::json;
using Assets = std::vector<H3VideoAssetRequest>;

// Fields go in kind, url, role order. The default url is an https address that the reference rule
// accepts, so most cases differ only in kind and role.
H3VideoAssetRequest asset(std::string kind, std::optional<std::string> role = std::nullopt,
                          std::string url = "https://oss.example/a") {
  return {std::move(kind), std::move(url), std::move(role)};
}
// Returns n equal copies of one image asset, and every copy shares the same role.
Assets images(int n, std::optional<std::string> role = std::nullopt) {
  return Assets(static_cast<std::size_t>(n), asset("image", role));
}
// Puts one reference_index image first and then the originals, which is the position the reference
// rules accept for an index.
Assets with_index_first(int originals) {
  Assets list{asset("image", "reference_index")};
  for (int i = 0; i < originals; ++i) list.push_back(asset("image"));
  return list;
}

// The defaults form a text-mode request that the rules accept, so each case changes one field.
// output_dir does not appear in the sent body, as BodyAsSent shows.
H3VideoGenerationCreateRequest request(std::string mode = "text", Assets assets = {}, std::string ratio = "16:9") {
  H3VideoGenerationCreateRequest r;
  r.model = "MiniMax-H3";
  r.prompt = "a calm living room";
  r.mode = std::move(mode);
  r.ratio = std::move(ratio);
  r.resolution = "768P";
  r.duration = 5;
  r.assets = std::move(assets);
  r.output_dir = "/unused";
  return r;
}

struct RuleCase {
  std::string name;
  H3VideoGenerationCreateRequest request;
  std::string refusal;  // empty: accepted
};

// Each case is judged on its own, but several are built to trip two rules at once and so fix which
// rule is checked first. Sixteen capitalised images are refused for their count before the kind
// rule, and a text request holding an image and an adaptive ratio is refused for the asset before
// the ratio.
std::vector<RuleCase> rule_cases() {
  // The lambda takes the request by value, so each change applies to a fresh copy of the defaults,
  // which it then returns. The auto parameter lets every case pass its own closure.
  auto with = [](H3VideoGenerationCreateRequest r, auto change) {
    change(r);
    return r;
  };
  // The cases expect the model trimmed and matched without regard to case, and a prompt of blanks,
  // including the ideographic space, refused. Durations must be 5, 10 or 15, the resolution is
  // matched case-sensitively, and ten images are too many. In reference mode, two originals need
  // no index, while three to eight need one index placed first. Two originals with an index are
  // refused, and nine fail. Frame modes need an adaptive ratio and the frame role in place.
  // Reference addresses over plain http pass only for loopback hosts.
  return {
      {"model in lower case with blanks", with(request(), [](auto& r) { r.model = "  minimax-h3 \t"; }), ""},
      {"the Max model", with(request(), [](auto& r) { r.model = "MiniMax-H3-Max"; }), std::string(kH3ModelInvalid)},
      {"blank prompt", with(request(), [](auto& r) { r.prompt = " \u3000\n"; }), std::string(kH3PromptEmpty)},
      {"duration 0", with(request(), [](auto& r) { r.duration = 0; }), std::string(kH3DurationInvalid)},
      {"duration 6", with(request(), [](auto& r) { r.duration = 6; }), std::string(kH3DurationInvalid)},
      {"duration 20", with(request(), [](auto& r) { r.duration = 20; }), std::string(kH3DurationInvalid)},
      {"duration 10", with(request(), [](auto& r) { r.duration = 10; }), ""},
      {"duration 15", with(request(), [](auto& r) { r.duration = 15; }), ""},
      {"resolution in lower case", with(request(), [](auto& r) { r.resolution = "768p"; }),
       std::string(kH3ResolutionInvalid)},
      {"resolution 2K", with(request(), [](auto& r) { r.resolution = "2K"; }), ""},
      {"ratio 3:2", request("text", {}, "3:2"), std::string(kH3RatioUnsupported)},
      {"unknown mode", request("storyboard"), std::string(kH3ModeUnsupported)},
      {"16 assets before any kind rule", request("reference", Assets(16, asset("Image"))),
       std::string(kH3TooManyAssets)},
      {"ten images", request("reference", images(10)), std::string(kH3MediaLimits)},
      {"a numbered picture left in the prompt", with(request(), [](auto& r) { r.prompt = "like @图片2"; }),
       std::string(kH3PromptHasPictureReference)},
      {"two index images", request("reference", {asset("image", "reference_index"), asset("image", "reference_index")}),
       std::string(kH3TooManyIndexImages)},
      {"a video as index", request("reference", {asset("video", "reference_index")}), std::string(kH3IndexNotImage)},
      {"four videos", request("reference", Assets(4, asset("video"))), std::string(kH3MediaLimits)},
      {"four audios", request("reference", Assets(4, asset("audio"))), std::string(kH3MediaLimits)},
      {"text with an asset, before the ratio", request("text", images(1), "adaptive"),
       std::string(kH3TextModeHasAssets)},
      {"text with adaptive", request("text", {}, "adaptive"), std::string(kH3TextModeNeedsRatio)},
      {"reference: empty list", request("reference"), ""},
      {"reference: two originals", request("reference", images(2)), ""},
      {"reference: two originals and an index", request("reference", with_index_first(2)),
       std::string(kH3IndexWithFewOriginals)},
      {"reference: three originals without index", request("reference", images(3)), std::string(kH3IndexRequired)},
      {"reference: index in second place",
       request("reference", {asset("image"), asset("image", "reference_index"), asset("image"), asset("image")}),
       std::string(kH3IndexNotFirst)},
      {"reference: eight originals and an index", request("reference", with_index_first(8)), ""},
      {"reference: nine originals", request("reference", images(9)), std::string(kH3TooManyOriginals)},
      {"reference: a first frame", request("reference", {asset("image", "first_frame")}),
       std::string(kH3ReferenceRolesMixed)},
      {"reference: an image with a video role", request("reference", {asset("image", "reference_video")}),
       std::string(kH3ReferenceRolesMixed)},
      {"reference: a kind with a capital", request("reference", {asset("Image")}),
       std::string(kH3ReferenceRolesMixed)},
      {"reference: videos and audios", request("reference", {asset("video"), asset("audio", "reference_audio")}), ""},
      {"first_frame", request("first_frame", {asset("image", "first_frame")}, "adaptive"), ""},
      {"first_frame without a role", request("first_frame", {asset("image")}, "adaptive"),
       std::string(kH3FirstFrameMissing)},
      {"first_frame: a kind with a capital", request("first_frame", {asset("Image", "first_frame")}, "adaptive"),
       std::string(kH3FirstFrameMissing)},
      {"first_frame with a fixed ratio", request("first_frame", {asset("image", "first_frame")}, "16:9"),
       std::string(kH3FrameModesNeedAdaptive)},
      {"last_frame", request("last_frame", {asset("image", "last_frame")}, "adaptive"), ""},
      {"last_frame with a first frame", request("last_frame", {asset("image", "first_frame")}, "adaptive"),
       std::string(kH3LastFrameMissing)},
      {"first_last in order",
       request("first_last", {asset("image", "first_frame"), asset("image", "last_frame")}, "adaptive"), ""},
      {"first_last reversed",
       request("first_last", {asset("image", "last_frame"), asset("image", "first_frame")}, "adaptive"),
       std::string(kH3FirstLastMissing)},
      {"reference on loopback http", request("reference", {asset("image", std::nullopt, "http://127.0.0.1:8/a.png")}),
       ""},
      {"reference on another http host", request("reference", {asset("image", std::nullopt, "http://oss.example/a")}),
       std::string(kH3ReferenceUrlNotPublic)},
      {"reference as a data URL", request("reference", {asset("image", std::nullopt, "data:image/png;base64,AAAA")}),
       std::string(kH3ReferenceUrlNotPublic)},
      {"reference not a URL", request("reference", {asset("image", std::nullopt, "oss/a.png")}),
       std::string(kH3ReferenceUrlInvalid)},
  };
}

TEST(H3Payload, RulesInTheirOrder) {
  for (const auto& c : rule_cases()) {
    auto built = build_h3_create_payload(c.request);
    // Accepted cases print the refusal text when they fail. Refused cases assert first, so the
    // refusal is never read from a request that was built.
    if (c.refusal.empty()) {
      EXPECT_TRUE(built.has_value()) << c.name << ": " << (built ? "" : built.error());
    } else {
      ASSERT_FALSE(built.has_value()) << c.name;
      EXPECT_EQ(test::failure(built), c.refusal) << c.name;
    }
  }
}

// Three originals sit behind a leading index, which the rules accept. The expected body puts the
// text item first and then the assets in their given order. The model is spelled canonically and
// the prompt and addresses are trimmed. Role-less images are sent as reference_image and a
// role-less video as reference_video, and each asset is keyed by its kind with a _url suffix. Keys
// appear in sorted order, as nlohmann::json's default object keeps them, and neither output_dir
// nor the mode is sent.
TEST(H3Payload, BodyAsSent) {
  auto r = request("reference", {asset("image", "reference_index", " https://oss.example/index.png "), asset("image"),
                                 asset("image"), asset("image"), asset("video"), asset("audio", "reference_audio")});
  r.model = " minimax-H3 ";
  r.prompt = "  走进客厅  ";
  r.ratio = "adaptive";
  r.resolution = "2K";
  r.duration = 10;
  auto built = build_h3_create_payload(r);
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_EQ(json_compact(*built),
            R"({"content":[{"text":"走进客厅","type":"text"},)"
            R"({"image_url":{"url":"https://oss.example/index.png"},"role":"reference_index","type":"image_url"},)"
            R"({"image_url":{"url":"https://oss.example/a"},"role":"reference_image","type":"image_url"},)"
            R"({"image_url":{"url":"https://oss.example/a"},"role":"reference_image","type":"image_url"},)"
            R"({"image_url":{"url":"https://oss.example/a"},"role":"reference_image","type":"image_url"},)"
            R"({"role":"reference_video","type":"video_url","video_url":{"url":"https://oss.example/a"}},)"
            R"({"audio_url":{"url":"https://oss.example/a"},"role":"reference_audio","type":"audio_url"}],)"
            R"("duration":10,"model":"MiniMax-H3","ratio":"adaptive","resolution":"2K"})");
}

// An empty list counts zero of every kind and trips neither predicate.
TEST(H3Payload, AssetPredicates) {
  const Assets none;
  EXPECT_EQ(count_h3_image_assets(none), 0u);
  EXPECT_EQ(count_h3_video_assets(none), 0u);
  EXPECT_EQ(count_h3_audio_assets(none), 0u);
  EXPECT_EQ(count_h3_index_assets(none), 0u);
  EXPECT_FALSE(has_h3_index_asset_not_image(none));
  EXPECT_FALSE(has_h3_asset_outside_reference_roles(none));

  // Kinds are matched exactly, so the capitalised Image is counted under no kind. The index count
  // goes by role alone and includes the video, and that video index also trips the not-image
  // check.
  const Assets mixed{asset("image"), asset("Image"), asset("video", "reference_index"), asset("audio"),
                     asset("image", "reference_index")};
  EXPECT_EQ(count_h3_image_assets(mixed), 2u);
  EXPECT_EQ(count_h3_video_assets(mixed), 1u);
  EXPECT_EQ(count_h3_audio_assets(mixed), 1u);
  EXPECT_EQ(count_h3_index_assets(mixed), 2u);
  EXPECT_TRUE(has_h3_index_asset_not_image(mixed));

  struct Pair {
    H3VideoAssetRequest asset;
    bool outside;
  };
  // The pairs expect a missing role accepted for image and video, and each kind accepted with its
  // own reference role, where an image may also be the index. Frame roles and roles belonging to
  // another kind are refused, as are kinds other than the three lower-case ones.
  const std::vector<Pair> pairs{
      {asset("image"), false},
      {asset("image", "reference_image"), false},
      {asset("image", "reference_index"), false},
      {asset("image", "first_frame"), true},
      {asset("image", "last_frame"), true},
      {asset("video"), false},
      {asset("video", "reference_video"), false},
      {asset("video", "reference_image"), true},
      {asset("audio", "reference_audio"), false},
      {asset("audio", "reference_video"), true},
      {asset("Image"), true},
      {asset("text"), true},
  };
  for (const auto& p : pairs) {
    EXPECT_EQ(has_h3_asset_outside_reference_roles(Assets{p.asset}), p.outside)
        << p.asset.kind << " " << p.asset.role.value_or("<none>");
  }
}

TEST(H3Payload, ReferenceAddresses) {
  struct Case {
    std::string url;
    std::string refusal;
  };
  const std::vector<Case> cases{
      {"https://oss.example/a.png", ""},
      {"  https://oss.example/a.png\n", ""},
      {"http://localhost:9/a.png", ""},
      {"http://127.0.0.1/a.png", ""},
      {"http://[::1]:8080/a.png", ""},
      {"http://oss.example/a.png", std::string(kH3ReferenceUrlNotPublic)},
      {"ftp://oss.example/a.png", std::string(kH3ReferenceUrlNotPublic)},
      {"file:///home/u/a.png", std::string(kH3ReferenceUrlNotPublic)},
      {"data:image/png;base64,AAAA", std::string(kH3ReferenceUrlNotPublic)},
      {"/home/u/a.png", std::string(kH3ReferenceUrlInvalid)},
      {"https://", std::string(kH3ReferenceUrlInvalid)},
  };
  for (const auto& c : cases) {
    auto checked = validate_h3_reference_url(c.url);
    // An accepted address maps to the empty string, the same marker the table uses for acceptance.
    EXPECT_EQ(checked ? std::string() : checked.error(), c.refusal) << c.url;
  }
}

}  // namespace
}  // namespace calvisk
