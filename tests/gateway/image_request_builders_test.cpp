/*
 * Tests the gateway's image request builders: reading a base64 data URL into a RequestImage,
 * turning references back into data URLs, mapping ratio and tier to pixel sizes, and assembling
 * the JSON or pieces bodies for each upstream image API. The image() and images() helpers make
 * references whose base64 text outlives each call. Most tests are tables whose expected text is
 * either the result or the error, so a case's expected error also fixes which check runs first.
 * The pieces-body test requires the body to match the compact JSON dump of the same object byte
 * for byte.
 */
#include "gateway/image_request_builders.hpp"

#include <algorithm>
#include <deque>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "gateway/request_image.hpp"

namespace calvisk {
namespace {

using nlohmann::json;

// Builds one reference from raw bytes and records their base64 encoding alongside them.
RequestImage image(std::string name, std::string mime, std::string bytes) {
  // An image views the data URL it came from; these texts stand in for the request that holds them.
  static std::deque<std::string> texts;
  RequestImage out;
  out.name = std::move(name);
  out.mime = std::move(mime);
  // A deque keeps earlier elements in place as it grows, so the text each earlier image refers to
  // stays valid after later calls.
  out.base64 = texts.emplace_back(base64_encode(bytes));
  out.bytes = std::move(bytes);
  return out;
}

// Makes count PNG references named r0.png, r1.png, … with bytes px0, px1, …; their data URLs end
// in cHgw, cHgx, … cHg5 for indices 0 to 9, which the body tests below expect.
std::vector<RequestImage> images(std::size_t count) {
  std::vector<RequestImage> out;
  for (std::size_t i = 0; i < count; ++i)
    out.push_back(image("r" + std::to_string(i) + ".png", "image/png", "px" + std::to_string(i)));
  return out;
}

// The payload text and the name keep their whitespace as received, while decoding skips it:
// "aGVs\r\nbG8 =" still yields "hello".
TEST(DecodeImageDataUrl, AcceptsAndKeepsPayloadAsReceived) {
  const auto decoded = decode_image_data_url("data:image/png;base64,aGVs\r\nbG8 =", " a.png ");
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->name, " a.png ");
  EXPECT_EQ(decoded->mime, "image/png");
  EXPECT_EQ(decoded->base64, "aGVs\r\nbG8 =");
  EXPECT_EQ(decoded->bytes, "hello");

  // A blank name falls back to input.png, and "image/" with an empty subtype still passes the MIME
  // check; AA== decodes to a single zero byte.
  const auto bare = decode_image_data_url("data:image/;base64,AA==", " \t");
  ASSERT_TRUE(bare.has_value()) << bare.error();
  EXPECT_EQ(bare->mime, "image/");
  EXPECT_EQ(bare->name, "input.png");
  EXPECT_EQ(bare->bytes, std::string(1, '\0'));
}

// The table shows the order of checks: a missing ";base64," marker comes first, then the MIME
// prefix, which is case-sensitive ("Image/" and an upper-case "DATA:" both fail here), then a
// payload that is empty or only whitespace.
TEST(DecodeImageDataUrl, RefusalsInCheckOrder) {
  const struct {
    std::string url;
    std::string expected;
  } cases[] = {
      {"data:image/png,aGVsbG8=", "图片不是 base64 data url: n.png"},
      {"data:text/plain;base64,aGVsbG8=", "图片 MIME 类型无效: n.png"},
      {"data:Image/png;base64,aGVsbG8=", "图片 MIME 类型无效: n.png"},
      {"DATA:image/png;base64,aGVsbG8=", "图片 MIME 类型无效: n.png"},
      {"data:image;base64,aGVsbG8=", "图片 MIME 类型无效: n.png"},
      {"data:image/png;base64,", "图片内容为空: n.png"},
      {"data:image/png;base64,  \r\n", "图片内容为空: n.png"},
  };
  for (const auto& c : cases) {
    const auto result = decode_image_data_url(c.url, "n.png");
    ASSERT_FALSE(result.has_value()) << c.url;
    EXPECT_EQ(result.error(), c.expected) << c.url;
  }
}

// A tab, missing padding, a changed final character, a '-' and excess padding each fail the
// decode; the error must name the image and add a non-empty reason after the colon.
TEST(DecodeImageDataUrl, Base64FaultsNameTheImageAndTheReason) {
  for (const std::string payload : {"aGVs\tbG8=", "aGVsbG8", "aGVsbG9=", "aGVs-G8=", "aGVsbG8=="}) {
    const auto result = decode_image_data_url("data:image/png;base64," + payload, "n.png");
    ASSERT_FALSE(result.has_value()) << payload;
    EXPECT_TRUE(result.error().starts_with("图片 base64 解码失败 n.png: ")) << result.error();
    EXPECT_GT(result.error().size(), std::string("图片 base64 解码失败 n.png: ").size()) << payload;
  }
}

// kMaxRequestImageBytes is 33,554,432 (32 × 1,048,576) decoded bytes; exactly that many passes,
// and one byte more is refused with the size message.
TEST(DecodeImageDataUrl, SizeLimitIs32MiBInclusive) {
  const std::string exact(kMaxRequestImageBytes, 'x');
  const auto ok = decode_image_data_url("data:image/png;base64," + base64_encode(exact), "big.png");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->bytes.size(), 33'554'432u);

  const auto over = decode_image_data_url("data:image/png;base64," + base64_encode(exact + "x"), "big.png");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "参考图过大，单张不能超过 32 MB: big.png");
}

// Each data URL is the mime and the base64 text joined as received and in input order; nothing is
// re-encoded, so the trailing newline survives.
TEST(CollectReferenceDataUrls, PassesPayloadThroughInOrder) {
  std::vector<RequestImage> refs = images(2);
  refs[1].base64 = "cHgx\n";  // as received, line break included
  EXPECT_EQ(collect_reference_data_urls(refs),
            (std::vector<std::string>{"data:image/png;base64,cHgw", "data:image/png;base64,cHgx\n"}));
}

// The tier is matched case-insensitively and an empty or unknown tier such as 8K counts as 2K, but
// 3K is a real tier with no table entry and is refused. The ratio is trimmed for lookup, and the
// error echoes both inputs exactly as given.
TEST(OpenAiImageSizeForRatio, TableAndRefusals) {
  const struct {
    std::string ratio, tier, expected;
  } cases[] = {
      {" 16:9 ", "2k", "2048x1152"},
      {"16:9", "", "2048x1152"},
      {"16:9", "8K", "2048x1152"},
      {"16:9", "3K", "OpenAI 图片分辨率不支持：16:9 3K"},
      {" 16:9", " 3k", "OpenAI 图片分辨率不支持： 16:9  3k"},
      {"16:10", "1K", "OpenAI 图片分辨率不支持：16:10 1K"},
      {"1:1", "4K", "2880x2880"},
      {"3:4", "1k", "768x1024"},
      {"9:21", "4K", "1632x3808"},
      {"21:9", "1K", "1344x576"},
      {"4:5", "2K", "1600x2000"},
  };
  for (const auto& c : cases) {
    const auto result = openai_image_size_for_ratio(c.ratio, c.tier);
    EXPECT_EQ(result ? *result : result.error(), c.expected) << c.ratio << " / " << c.tier;
  }
}

// The dump lists keys in sorted order. With no references there is no image key, one reference
// gives a string, and twelve give an array capped at ten, whose index 9 is the tenth image.
TEST(BuildSeedreamRequestBody, ImageIsStringForOneAndArrayForMore) {
  EXPECT_EQ(
      build_seedream_request_body("seedream-5-0", "p", "2048x2048", {}).dump(),
      R"({"model":"seedream-5-0","prompt":"p","response_format":"url","sequential_image_generation":"disabled","size":"2048x2048","watermark":false})");
  EXPECT_EQ(build_seedream_request_body("m", "p", "s", images(1))["image"], "data:image/png;base64,cHgw");
  const json many = build_seedream_request_body("m", "p", "s", images(12));
  ASSERT_TRUE(many["image"].is_array());
  ASSERT_EQ(many["image"].size(), 10u);
  EXPECT_EQ(many["image"][9], "data:image/png;base64,cHg5");
}

// An empty list leaves the body untouched. One URL sets "image" to an image_url object and drops
// "images", and two or more do the reverse.
TEST(SetGrokImageField, OneObjectOrAnArrayReplacingTheOtherKey) {
  json body = {{"image", "old"}, {"images", "old"}};
  set_grok_image_field(body, {});
  EXPECT_EQ(body.dump(), R"({"image":"old","images":"old"})");
  set_grok_image_field(body, {"data:a"});
  EXPECT_EQ(body.dump(), R"({"image":{"type":"image_url","url":"data:a"}})");
  set_grok_image_field(body, {"data:a", "data:b"});
  EXPECT_EQ(body.dump(), R"({"images":[{"type":"image_url","url":"data:a"},{"type":"image_url","url":"data:b"}]})");
}

// Model, prompt and ratio are trimmed and the resolution is lowercased to "2k". References route
// to the edits path with n fixed at 1, even when 9 are requested.
TEST(BuildGrokImageRequest, RoutesAndBodies) {
  const auto two = build_grok_image_request("", " grok-imagine ", " a cat ", " 16:9 ", " 2K ", 9, images(2));
  ASSERT_TRUE(two.has_value()) << two.error();
  EXPECT_EQ(two->endpoint_path, "/v1/images/edits");
  EXPECT_EQ(two->model, "grok-imagine");
  EXPECT_EQ(two->body.dump(),
            R"({"aspect_ratio":"16:9","images":[{"type":"image_url","url":"data:image/png;base64,cHgw"},)"
            R"({"type":"image_url","url":"data:image/png;base64,cHgx"}],"model":"grok-imagine","n":1,"prompt":"a cat",)"
            R"("resolution":"2k","response_format":"b64_json"})");

  // The endpoint text is matched case-insensitively while the model keeps its case in both the
  // route and the body; "auto" is an accepted ratio.
  const auto one = build_grok_image_request("IMAGE-EDITS", "GROK-IMAGINE-2", "p", "auto", "1k", 3, images(1));
  ASSERT_TRUE(one.has_value()) << one.error();
  EXPECT_EQ(one->endpoint_path, "/v1/images/edits");
  EXPECT_EQ(one->model, "GROK-IMAGINE-2");
  EXPECT_EQ(one->body["model"], "GROK-IMAGINE-2");
  EXPECT_EQ(one->body["image"], json({{"type", "image_url"}, {"url", "data:image/png;base64,cHgw"}}));
  EXPECT_FALSE(one->body.contains("images"));

  const struct {
    std::uint64_t requested;
    int n;
  } counts[] = {{9, 4}, {4, 4}, {2, 2}, {0, 1}};
  // Without references the request goes to generations, and n is clamped to the range 1 to 4: 9
  // becomes 4 and 0 becomes 1.
  for (const auto& c : counts) {
    const auto none = build_grok_image_request(" Image ", "grok-imagine", "p", "1:1", "1K", c.requested, {});
    ASSERT_TRUE(none.has_value()) << none.error();
    EXPECT_EQ(none->endpoint_path, "/v1/images/generations");
    EXPECT_EQ(none->body["n"], c.n) << c.requested;
    EXPECT_FALSE(none->body.contains("image") || none->body.contains("images"));
  }

  // Two brand-prefixed names pass while OrvaneIMG is refused; "grok-imagine-videos" passes even
  // though the video names in the refusal table do not.
  for (const std::string model : {"Orvane渲染模型-x", "Orvane图渲染", "OrvaneIMG" /* refused below */}) {
    const auto result = build_grok_image_request("", model, "p", "1:1", "1K", 1, {});
    EXPECT_EQ(result.has_value(), model != "OrvaneIMG") << model;
  }
  EXPECT_TRUE(build_grok_image_request("", "grok-imagine-videos", "p", "1:1", "1K", 1, {}).has_value());
}

// A model fault wins even over an empty prompt and a bad ratio. Then come the prompt, the ratio,
// the resolution and the limit of three references, and only then does the endpoint mode get
// checked against the reference count. An empty expected text marks an accepted case. Errors echo
// the raw input, except the endpoint mode, which is echoed trimmed and lowercased.
TEST(BuildGrokImageRequest, RefusalsInCheckOrder) {
  const struct {
    std::string endpoint, model, prompt, ratio, resolution;
    std::size_t references;
    std::string expected;
  } cases[] = {
      {"", "grok-imagine-video", "", "x", "8K", 9, "不支持的 Grok 图片模型：grok-imagine-video"},
      {"", "grok-imagine-video-1", "p", "1:1", "1K", 0, "不支持的 Grok 图片模型：grok-imagine-video-1"},
      {"", " grok-2 ", "p", "1:1", "1K", 0, "不支持的 Grok 图片模型： grok-2 "},
      {"", "grok-imagine-", "p", "1:1", "1K", 0, ""},
      {"", "grok-imagine", " \n", "x", "8K", 9, "Grok 图片提示词不能为空"},
      {"", "grok-imagine", "p", " 5:4 ", "8K", 9, "Grok 图片模型不支持该画面比例： 5:4 "},
      {"", "grok-imagine", "p", "AUTO", "1K", 0, "Grok 图片模型不支持该画面比例：AUTO"},
      {"", "grok-imagine", "p", "9:19.5", " 4k ", 9, "Grok 图片模型只支持 1K 或 2K： 4k "},
      {"bogus", "grok-imagine", "p", "1:1", "1K", 4, "Grok 图片编辑最多支持 3 张参考图"},
      {"edits", "grok-imagine", "p", "1:1", "1K", 0, "Grok 图生图端点 image-edits 至少需要 1 张参考图"},
      {"image_edits", "grok-imagine", "p", "1:1", "1K", 0, "Grok 图生图端点 image-edits 至少需要 1 张参考图"},
      {"generations", "grok-imagine", "p", "1:1", "1K", 1, "Grok 文生图端点 image-generation 不能携带参考图"},
      {"Image-Generations", "grok-imagine", "p", "1:1", "1K", 1, "Grok 文生图端点 image-generation 不能携带参考图"},
      {" Image_Generation ", "grok-imagine", "p", "1:1", "1K", 0, "不支持的 Grok 图片端点模式：image_generation"},
  };
  for (const auto& c : cases) {
    const auto result =
        build_grok_image_request(c.endpoint, c.model, c.prompt, c.ratio, c.resolution, 1, images(c.references));
    EXPECT_EQ(result ? std::string() : result.error(), c.expected) << c.model << " / " << c.endpoint;
  }
}

// Each error gets a counter suffix listing the decoded count twice, the JSON field count, the
// field name, the structure, and the prompt length in characters and in UTF-8 bytes ("画一只猫" is 4
// and 12). The hint about an object array is added only for the count error with a nonzero decoded
// count and a valid images-object-array. A string "image" or a mixed array still counts its
// entries but is labelled invalid.
TEST(ClassifyReferenceImageField, CountersAndHintForm) {
  const json sent_two = {{"prompt", "画一只猫"},
                         {"images", json::array({image_url_object("data:a"), image_url_object("data:b")})}};
  const json sent_string = {{"prompt", "cat"}, {"image", "data:a"}};
  const json sent_none = {{"model", "m"}};
  const json sent_mixed = {{"images", json::array({image_url_object("data:a"), "data:b"})}};
  const std::string count_error = "GENERATION_FATAL:image 或 images 数量必须在 1 到 8 之间";
  const struct {
    std::string error;
    std::size_t decoded;
    json body;
    std::string expected;
  } cases[] = {
      {"boom", 2, sent_two,
       "boom；客户端参考图计数：请求对象=2，本地解码=2，JSON字段=2（字段=images，结构=images-object-array，提示词字符="
       "4，字节=12）"},
      {count_error, 2, sent_two,
       count_error +
           "；客户端已按 xAI JSON 图片对象协议发送 2 张参考图；若服务端仍判断为 0 张，请检查 NewAPI 渠道是否完整透传 "
           "image/images 对象。客户端参考图计数：请求对象=2，本地解码=2，JSON字段=2（字段=images，结构=images-object-"
           "array，提示词字符=4，字节=12）"},
      {count_error, 0, sent_two,
       count_error + "；客户端参考图计数：请求对象=0，本地解码=0，JSON字段=2（字段=images，结构=images-object-"
                     "array，提示词字符=4，字节=12）"},
      {count_error, 1, sent_none,
       count_error +
           "；客户端参考图计数：请求对象=1，本地解码=1，JSON字段=0（字段=无，结构=invalid，提示词字符=0，字节=0）"},
      {"e", 1, sent_string,
       "e；客户端参考图计数：请求对象=1，本地解码=1，JSON字段=1（字段=image，结构=invalid，提示词字符=3，字节=3）"},
      {"e", 2, sent_mixed,
       "e；客户端参考图计数：请求对象=2，本地解码=2，JSON字段=2（字段=images，结构=invalid，提示词字符=0，字节=0）"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_reference_image_field(c.error, c.decoded, c.body), c.expected) << c.body.dump();
  }
}

// The body in pieces is the compact JSON of the same object, byte for byte, whatever the texts hold; a plain
// base64 text goes out as a view of the image's own, never copied.
TEST(BuildGeminiRequestBody, JoinsToTheCompactJsonAndViewsPlainBase64) {
  struct Case {
    std::string label, text, payload, mime;
    std::size_t count;
  };
  // The quote and the control character in the odd MIME text, and the line breaks in the received
  // payload, make the body escape these values.
  const std::vector<Case> cases = {
      {"no images", "客厅\n\n请输出图片。", "", "image/png", 0},
      {"plain base64", "a \"quoted\" \\ prompt\t", "aGVsbG8=", "image/png", 3},
      {"base64 as received with line breaks", "p", "aGVs\r\nbG8 =", "image/webp", 2},
      {"more than ten images", "p", "cHg=", "image/jpeg", 12},
      {"odd MIME text", "p", "cHg=", "image/x\"y\u0001", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // These references carry only mime and base64, so each base64 refers to c.payload itself; that
    // lets the pointer check below recognise an image's own text.
    std::vector<RequestImage> refs(c.count);
    json parts = json::array({{{"text", c.text}}});
    for (std::size_t i = 0; i < c.count; ++i) {
      refs[i].mime = c.mime;
      refs[i].base64 = c.payload;
      // The expected parts stop at ten images, matching the cap on the body.
      if (i < 10) parts.push_back({{"inline_data", {{"data", c.payload}, {"mime_type", c.mime}}}});
    }
    const json expected{{"contents", json::array({{{"parts", parts}, {"role", "user"}}})},
                        {"generationConfig",
                         {{"imageConfig", {{"aspectRatio", "16:9"}, {"imageSize", "2K"}}},
                          {"responseModalities", json::array({"TEXT", "IMAGE"})}}}};
    const PiecesBody body = build_gemini_request_body(c.text, refs, "16:9", "2K");
    EXPECT_EQ(body.joined(), json_compact(expected));
    // The size reported by the pieces must equal the length of the joined text.
    EXPECT_EQ(body.size(), json_compact(expected).size());
    EXPECT_EQ(body.content_type, "application/json");
    // A payload containing CR or LF has to be escaped in JSON, so it cannot go out as a view of
    // the original text.
    const bool plain = c.payload.find_first_of("\r\n") == std::string::npos;
    const std::size_t views = std::ranges::count_if(body.pieces, [&](const PiecesBody::Piece& piece) {
      const auto* view = std::get_if<std::string_view>(&piece);
      // This compares addresses, not contents, so an equal copy of the payload does not count as a
      // view.
      return view && view->data() == c.payload.data();
    });
    EXPECT_EQ(views, plain ? std::min<std::size_t>(c.count, 10) : 0u);
  }
}

}  // namespace
}  // namespace calvisk
