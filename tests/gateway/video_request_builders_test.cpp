/*
 * Checks the three video request builders. Each one validates a request in a fixed order and
 * returns either the first failure message or the JSON body to send. `check_cases` starts every
 * case from a valid base request and applies one change. Many cases break two fields at once, so
 * the expected message shows which check runs first. Body tests compare whole JSON dumps, which
 * list keys in sorted order, and show which fields are trimmed and which are kept as supplied.
 */
#include "gateway/video_request_builders.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

namespace calvisk {
namespace {

using nlohmann::json;

// A valid base request. The prompt's outer spaces should be trimmed in the body, and the reference
// URL's leading space should be kept.
GrokVideoGenerationCreateRequest grok_request() {
  GrokVideoGenerationCreateRequest r;
  r.access_token = "token";
  r.user_id = "7";
  r.model = "grok-imagine-video-1";
  r.prompt = " a room ";
  r.ratio = "16:9";
  r.resolution = "720p";
  r.duration = 6;
  r.reference_images = {{" https://x/a.png"}};
  return r;
}

VideoGenerationCreateRequest yundance_request() {
  VideoGenerationCreateRequest r;
  r.api_key = "key";
  r.model = "doubao-seedance-2-0-260128";
  r.prompt = "p";
  r.ratio = "adaptive";
  r.resolution = "480p";
  r.duration = 4;
  return r;
}

NewdanceVideoGenerationCreateRequest newdance_request() {
  NewdanceVideoGenerationCreateRequest r;
  r.access_token = "token";
  r.user_id = "7";
  r.model = "doubao-seedance-2.0";
  r.prompt = " p ";
  r.ratio = "16:9";
  r.resolution = "1080p";
  r.duration = 8;
  // Seed -1 is the lowest accepted value; -2 is refused.
  r.seed = -1;
  return r;
}

template <typename Request>
struct Case {
  std::string name;
  std::function<void(Request&)> change;
  // An empty expected string means the builder must succeed.
  std::string expected;  // "" when accepted
};

template <typename Request, typename Build>
void check_cases(const std::vector<Case<Request>>& cases, Request (*make)(), Build build) {
  for (const auto& c : cases) {
    Request request = make();
    c.change(request);
    const auto result = build(request);
    EXPECT_EQ(result ? std::string() : result.error(), c.expected) << c.name;
  }
}

TEST(BuildGrokVideoRequest, ChecksInOrder) {
  using R = GrokVideoGenerationCreateRequest;
  // The credential check runs before model, prompt, ratio and references. A user id of only an
  // ideographic space counts as blank. The model is refused with a leading space but accepted with
  // a trailing one. Upper case is accepted for one model name, while `ZelviOK-1` is accepted only
  // in that exact case. Ratio and resolution are matched exactly, with no trimming or case
  // folding. Duration must be 1–15 and the reference count 1–7. Every reference is checked, each
  // must use a lowercase scheme, and image data URLs are allowed.
  const std::vector<Case<R>> cases = {
      {"blank token first",
       [](R& r) {
         r.access_token = " ";
         r.model = "x";
         r.reference_images.clear();
       },
       "当前账号模型调用凭据无效，请重新登录"},
      {"blank user", [](R& r) { r.user_id = "\u3000"; }, "当前账号模型调用凭据无效，请重新登录"},
      {"leading space model",
       [](R& r) {
         r.model = " grok-imagine-video-1";
         r.prompt = "";
       },
       "请选择 Grok Imagine Video 模型"},
      {"trailing space model", [](R& r) { r.model = "grok-imagine-video-1 "; }, ""},
      {"upper model", [](R& r) { r.model = "GROK-IMAGINE-VIDEO"; }, ""},
      {"branded model", [](R& r) { r.model = "ZelviOK-1"; }, ""},
      {"branded model folded", [](R& r) { r.model = "zelviok-1"; }, "请选择 Grok Imagine Video 模型"},
      {"blank prompt",
       [](R& r) {
         r.prompt = " \n";
         r.ratio = "x";
       },
       "Grok 视频提示词不能为空"},
      {"ratio with space", [](R& r) { r.ratio = "16:9 "; }, "Grok 视频画面比例不受支持"},
      {"ratio 21:9", [](R& r) { r.ratio = "21:9"; }, "Grok 视频画面比例不受支持"},
      {"resolution upper",
       [](R& r) {
         r.resolution = "720P";
         r.duration = 0;
       },
       "Grok 多参考图视频分辨率必须是 480p 或 720p"},
      {"duration 0",
       [](R& r) {
         r.duration = 0;
         r.reference_images.clear();
       },
       "Grok 视频时长必须在 1-15 秒之间"},
      {"duration 16", [](R& r) { r.duration = 16; }, "Grok 视频时长必须在 1-15 秒之间"},
      {"duration 15", [](R& r) { r.duration = 15; }, ""},
      {"no reference", [](R& r) { r.reference_images.clear(); }, "Grok 参考图片数量必须在 1-7 张之间"},
      {"eight references", [](R& r) { r.reference_images.assign(8, {"https://x"}); }, "Grok 参考图片数量必须在 1-7 张之间"},
      {"seven references", [](R& r) { r.reference_images.assign(7, {"https://x"}); }, ""},
      {"data url", [](R& r) { r.reference_images = {{"data:image/png;base64,AA=="}}; }, ""},
      {"ftp url",
       [](R& r) {
         r.reference_images = {{"https://ok"}, {"ftp://x"}};
       },
       "Grok 参考图片必须是公网 URL 或图片 data URL"},
      {"upper scheme", [](R& r) { r.reference_images = {{"HTTPS://x"}}; }, "Grok 参考图片必须是公网 URL 或图片 data URL"},
  };
  check_cases(cases, grok_request, build_grok_video_request);
}

TEST(BuildGrokVideoRequest, BodyKeepsUrlsAsSupplied) {
  GrokVideoGenerationCreateRequest r = grok_request();
  r.model = "grok-imagine-video-1 ";
  const auto body = build_grok_video_request(r);
  ASSERT_TRUE(body.has_value()) << body.error();
  // The model and prompt are trimmed, while the reference URL keeps its leading space. The ratio
  // is sent as `aspect_ratio`.
  EXPECT_EQ(body->dump(), R"({"aspect_ratio":"16:9","duration":6,"model":"grok-imagine-video-1","prompt":"a room",)"
                          R"("reference_images":[{"url":" https://x/a.png"}],"resolution":"720p"})");
}

TEST(BuildYundanceVideoRequest, ChecksInOrder) {
  using R = VideoGenerationCreateRequest;
  const std::vector<Case<R>> cases = {
      {"blank key",
       [](R& r) {
         r.api_key = "\t";
         r.model = "x";
       },
       "yundance API Key 不能为空"},
      {"model",
       [](R& r) {
         r.model = "doubao-seedance-2-0-260128 ";
         r.ratio = "x";
       },
       "不支持的视频模型"},
      {"ratio",
       [](R& r) {
         r.ratio = "2:3";
         r.resolution = "1080p";
       },
       "不支持的画面比例"},
      {"resolution",
       [](R& r) {
         r.resolution = "1080p";
         r.duration = 3;
       },
       "分辨率必须是 480p 或 720p"},
      {"duration 3",
       [](R& r) {
         r.duration = 3;
         r.prompt = "";
       },
       "当前 yundance 2.0 视频时长必须在 4-15 秒之间"},
      {"duration 16", [](R& r) { r.duration = 16; }, "当前 yundance 2.0 视频时长必须在 4-15 秒之间"},
      {"empty", [](R& r) { r.prompt = "  "; }, "视频提示词和参考素材不能同时为空"},
      {"asset scheme",
       [](R& r) {
         r.assets = {{"image", " asset://a"}, {"Image", "ftp://x"}};
       },
       "参考素材必须先通过 PictShare OSS 中转为公网 URL"},
      {"asset kind",
       [](R& r) {
         r.assets = {{"Image", "https://x"}};
       },
       "参考素材类型不受支持"},
      {"asset kind padded",
       [](R& r) {
         r.assets = {{"image ", "https://x"}};
       },
       "参考素材类型不受支持"},
      {"asset url",
       [](R& r) {
         r.assets = {{"audio", " asset://a "}};
       },
       ""},
  };
  check_cases(cases, yundance_request, build_yundance_video_request);
}

TEST(BuildYundanceVideoRequest, Bodies) {
  // The blank prompt is allowed because an asset is present, and no text item is produced. The
  // asset URL is trimmed. `tools` is absent because `web_search` is not set.
  VideoGenerationCreateRequest r = yundance_request();
  r.prompt = "  ";
  r.generate_audio = true;
  r.assets = {{"image", " https://x/a.png "}};
  auto body = build_yundance_video_request(r);
  ASSERT_TRUE(body.has_value()) << body.error();
  EXPECT_EQ(body->dump(),
            R"({"content":[{"image_url":{"url":"https://x/a.png"},"role":"reference_image","type":"image_url"}],)"
            R"("duration":4,"generate_audio":true,"model":"doubao-seedance-2-0-260128","ratio":"adaptive",)"
            R"("resolution":"480p"})");

  // The trimmed prompt comes first as a text item, followed by the assets in the given order, each
  // with a role and a URL key named after its kind. `web_search` adds the `tools` entry.
  r.prompt = " 客厅 ";
  r.web_search = true;
  r.assets = {{"video", "http://v"}, {"audio", "asset://a"}};
  body = build_yundance_video_request(r);
  ASSERT_TRUE(body.has_value()) << body.error();
  EXPECT_EQ((*body)["content"].dump(),
            R"([{"text":"客厅","type":"text"},)"
            R"({"role":"reference_video","type":"video_url","video_url":{"url":"http://v"}},)"
            R"({"audio_url":{"url":"asset://a"},"role":"reference_audio","type":"audio_url"}])");
  EXPECT_EQ((*body)["tools"].dump(), R"([{"type":"web_search"}])");
}

TEST(BuildNewdanceVideoRequest, ChecksInOrder) {
  using R = NewdanceVideoGenerationCreateRequest;
  const std::vector<Case<R>> cases = {
      {"blank token",
       [](R& r) {
         r.access_token = "";
         r.model = "x";
       },
       "当前账号模型调用凭据无效，请重新登录"},
      {"model",
       [](R& r) {
         r.model = "kling-1";
         r.prompt = "";
       },
       "请选择 newdance 视频模型"},
      {"model with leading space", [](R& r) { r.model = " seedance-2.0"; }, "请选择 newdance 视频模型"},
      {"branded model",
       [](R& r) {
         r.model = "Zelviseed2.0-fast";
         r.resolution = "720p";
       },
       ""},
      {"branded model refused resolution", [](R& r) { r.model = "ZelviSeed2.0-fast"; },
       "MODEL_RESOLUTION_INVALID:当前视频模型只支持480p、720p。"},
      {"newdance prefix", [](R& r) { r.model = "NEWDANCE-x"; }, ""},
      {"empty",
       [](R& r) {
         r.prompt = " ";
         r.ratio = "x";
       },
       "视频提示词和参考素材不能同时为空"},
      {"ratio",
       [](R& r) {
         r.ratio = "2:3";
         r.resolution = "8k";
       },
       "newdance 视频画面比例不受支持"},
      {"resolution",
       [](R& r) {
         r.resolution = "1080P";
         r.duration = 0;
       },
       "MODEL_RESOLUTION_INVALID:当前视频模型只支持480p、720p、1080p、4k。"},
      {"duration 0",
       [](R& r) {
         r.duration = 0;
         r.seed = -5;
       },
       "newdance 视频时长必须在 1-15 秒之间"},
      {"duration 16", [](R& r) { r.duration = 16; }, "newdance 视频时长必须在 1-15 秒之间"},
      {"seed -2",
       [](R& r) {
         r.seed = -2;
         r.assets = {{"x", "ftp://x"}};
       },
       "newdance 随机种子必须为 -1 或非负整数"},
      {"seed 0", [](R& r) { r.seed = 0; }, ""},
      {"asset scheme",
       [](R& r) {
         r.assets = {{"image", "asset://x"}};
       },
       "newdance 参考素材必须先通过 OSS 中转为公网 URL"},
      {"asset kind",
       [](R& r) {
         r.assets = {{"https://x", "https://x"}};
       },
       "newdance 参考素材类型不受支持"},
  };
  check_cases(cases, newdance_request, build_newdance_video_request);
}

TEST(BuildNewdanceVideoRequest, BodyWithoutAssets) {
  const auto body = build_newdance_video_request(newdance_request());
  ASSERT_TRUE(body.has_value()) << body.error();
  // `duration`, `ratio`, `resolution`, `seconds` (as a string) and the audio and watermark flags
  // appear both at the top level and under `metadata`. `seed` appears only under `metadata`, and
  // the prompt is trimmed.
  EXPECT_EQ(body->dump(),
            R"({"duration":8,"generate_audio":false,"metadata":{"duration":8,"generate_audio":false,)"
            R"("ratio":"16:9","resolution":"1080p","seconds":"8","seed":-1,"watermark":false},)"
            R"("model":"doubao-seedance-2.0","prompt":"p","ratio":"16:9","resolution":"1080p","seconds":"8",)"
            R"("watermark":false})");
}

TEST(BuildNewdanceVideoRequest, ReferenceKeysByAssetMix) {
  using Assets = std::vector<NewdanceVideoAssetRequest>;
  // The top-level reference keys depend on how many assets of each kind there are. One image fills
  // five keys, while two images fill only the URL list. An image plus a video adds the singular
  // video key, and two videos use the plural one. One audio fills `audio_url`, and two audios fill
  // no top-level key.
  const struct {
    std::string name;
    Assets assets;
    std::vector<std::string> top_keys;  // reference keys expected at the top level
  } cases[] = {
      {"one image",
       {{"image", " https://i1 "}},
       {"image", "image_url", "input_reference", "input_reference_role", "reference_image_urls"}},
      {"two images", {{"image", "https://i1"}, {"image", "https://i2"}}, {"reference_image_urls"}},
      {"image and video",
       {{"image", "https://i1"}, {"video", "https://v1"}},
       {"reference_image_urls", "reference_video_url"}},
      {"two videos", {{"video", "https://v1"}, {"video", "https://v2"}}, {"reference_video_urls"}},
      {"one audio", {{"audio", "https://a1"}}, {"audio_url"}},
      {"two audios", {{"audio", "https://a1"}, {"audio", "https://a2"}}, {}},
  };
  const std::vector<std::string> reference_keys = {"image",
                                                   "image_url",
                                                   "input_reference",
                                                   "input_reference_role",
                                                   "reference_image_urls",
                                                   "reference_video_url",
                                                   "reference_video_urls",
                                                   "audio_url"};
  for (const auto& c : cases) {
    NewdanceVideoGenerationCreateRequest r = newdance_request();
    r.assets = c.assets;
    const auto body = build_newdance_video_request(r);
    ASSERT_TRUE(body.has_value()) << c.name << ": " << body.error();
    for (const std::string& key : reference_keys) {
      const bool expected = std::find(c.top_keys.begin(), c.top_keys.end(), key) != c.top_keys.end();
      EXPECT_EQ(body->contains(key), expected) << c.name << " " << key;
    }
    // Whatever the mix, `metadata.content` holds one item per asset, and neither `content` nor
    // `seed` appears at the top level.
    EXPECT_EQ((*body)["metadata"]["content"].size(), c.assets.size()) << c.name;
    EXPECT_FALSE(body->contains("content")) << c.name;
    EXPECT_FALSE(body->contains("seed")) << c.name;
  }

  NewdanceVideoGenerationCreateRequest r = newdance_request();
  r.assets = {{"image", " https://i1 "}};
  const auto body = build_newdance_video_request(r);
  ASSERT_TRUE(body.has_value());
  // The image URL is trimmed at the top level as well as in the metadata content item.
  EXPECT_EQ((*body)["image"], "https://i1");
  EXPECT_EQ((*body)["input_reference_role"], "reference_image");
  EXPECT_EQ((*body)["reference_image_urls"].dump(), R"(["https://i1"])");
  EXPECT_EQ((*body)["metadata"]["content"].dump(),
            R"([{"image_url":{"url":"https://i1"},"role":"reference_image","type":"image_url"}])");

  // The two videos are listed together, and the single audio still fills `audio_url` alongside
  // them.
  r.assets = {{"video", "https://v1"}, {"video", "https://v2"}, {"audio", "https://a1"}};
  const auto mixed = build_newdance_video_request(r);
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ((*mixed)["reference_video_urls"].dump(), R"(["https://v1","https://v2"])");
  EXPECT_EQ((*mixed)["audio_url"], "https://a1");
}

}  // namespace
}  // namespace calvisk
