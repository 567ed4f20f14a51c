// Each provider route end to end through the command: the exact request the recording gateway saw (a
// golden body per route) and the route's members in the answer.
#include "imagegen/route_dispatch.hpp"

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "gateway/multipart_form.hpp"
#include "imagegen/seedream_route.hpp"
#include "imagegen/timing_log.hpp"
#include "imagegen_fixture.hpp"

namespace calvisk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::json_reply;

// Fixture that signs in before each test and holds two reference images and one result image, each
// built by test::png_image with its own arguments so that the bytes in a recorded body show which
// one was sent.
class Routes : public ::testing::Test {
 protected:
  void SetUp() override { fx_.sign_in(); }

  const std::string png1_ = test::png_image(300, 1);
  const std::string png2_ = test::png_image(320, 2);
  const std::string result_ = test::png_image(700, 42);
  test::ImageGenFixture fx_;
};

// Checks the headers every gateway request in these tests must carry. with_user chooses between
// new-api-user being exactly "1024" and being absent: the generic route passes false, while the
// GPT image JSON, Grok, Google and Seedream routes pass true.
void expect_gateway_headers(const test::RecordedRequest& request, bool with_user) {
  EXPECT_EQ(request.header("accept"), "application/json");
  EXPECT_EQ(request.header("accept-encoding"), "identity");
  EXPECT_EQ(request.header("user-agent"), "brimova-desktop-client/1.0.0");
  EXPECT_TRUE(request.header("authorization").value_or("").starts_with("Bearer "));
  EXPECT_TRUE(request.header("dpop").has_value());
  EXPECT_EQ(request.header("new-api-user"), with_user ? std::optional<std::string>("1024") : std::nullopt);
}

// Maps a provider and endpoint pair to a route. Grok is chosen only for the image-like endpoint
// spellings, so "edits" or "generations" alone fall back to Generic. Google takes any endpoint,
// even "text". OpenAI needs "image" for GptImage. Seedream takes any endpoint. Unknown providers
// and the empty pair are Generic.
TEST(RouteChoice, Table) {
  const struct {
    const char* provider;
    const char* endpoint;
    ImageRoute route;
  } cases[] = {
      {"grok", "image", ImageRoute::Grok},          {"grok", "image-edits", ImageRoute::Grok},
      {"grok", "image_edits", ImageRoute::Grok},    {"grok", "image-generation", ImageRoute::Grok},
      {"grok", "image-generations", ImageRoute::Grok}, {"grok", "edits", ImageRoute::Generic},
      {"grok", "generations", ImageRoute::Generic}, {"google", "text", ImageRoute::Google},
      {"openai", "image", ImageRoute::GptImage},    {"openai", "text", ImageRoute::Generic},
      {"seedream", "anything", ImageRoute::Seedream}, {"auto", "image", ImageRoute::Generic},
      {"qwen", "image", ImageRoute::Generic},       {"", "", ImageRoute::Generic},
  };
  // Streaming the pair into the failure message names the row that failed.
  for (const auto& c : cases) {
    EXPECT_EQ(choose_image_route(c.provider, c.endpoint), c.route) << c.provider << " " << c.endpoint;
  }
}

// The generic route posts the page's body as given. This covers an object body with a nested
// non-ASCII value and also a bare JSON array.
TEST_F(Routes, GenericPostsThePagesBodyUnchanged) {
  // The trailing 2 on script covers both generate calls in this test.
  fx_.gateway.script("/v1/images/generations", json_reply(200, test::b64_json_reply({result_})), 2);
  const json body = {{"model", "qwen-image"}, {"prompt", "p"}, {"size", "1024x1024"}, {"extra", {{"k", "新"}}}};
  auto answer = fx_.generate(fx_.request("auto", "qwen-image", body));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // A body that is not an object goes as it is, too.
  json array_request = fx_.request("openai", "qwen-image", json::array({1, "二"}));
  array_request["endpoint_type"] = "text";
  ASSERT_TRUE(fx_.generate(array_request).has_value());

  const auto requests = fx_.gateway.requests("/v1/images/generations");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, R"({"extra":{"k":"新"},"model":"qwen-image","prompt":"p","size":"1024x1024"})");
  EXPECT_EQ(requests[1].body, R"([1,"二"])");
  expect_gateway_headers(requests[0], false);
  EXPECT_EQ((*answer)["endpoint"], "/v1/images/generations");
  // The generic answer carries only the endpoint, images and success flag; it has no providerModel
  // or requestMode members.
  EXPECT_FALSE(answer->contains("providerModel"));
  EXPECT_FALSE(answer->contains("requestMode"));
  EXPECT_EQ((*answer)["generatedImages"].size(), 1u);
  EXPECT_EQ((*answer)["success"], true);
}

// GPT image JSON generation with no references. image_count 7 is sent as n 4, and a blank quality
// "  " becomes "low". With the fixture's request otherwise unchanged, the model gains the "-2K"
// suffix and the size is 2048x1152.
TEST_F(Routes, GptImageJsonGeneration) {
  fx_.gateway.script("/v1/images/generations", json_reply(200, test::b64_json_reply({result_})));
  json request = fx_.request("openai", "gpt-image-2");
  request["image_count"] = 7;
  request["provider_params"] = {{"quality", "  "}};
  auto answer = fx_.generate(request);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  const auto requests = fx_.gateway.requests("/v1/images/generations");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"model":"gpt-image-2-2K","n":4,"output_format":"png","prompt":"温暖的客厅",)"
                              R"("quality":"low","size":"2048x1152"})");
  // Unlike the multipart edit below, the JSON form sends new-api-user.
  expect_gateway_headers(requests[0], true);
  EXPECT_EQ((*answer)["endpoint"], "/v1/images/generations");
  EXPECT_EQ((*answer)["providerModel"], "gpt-image-2-2K");
  EXPECT_EQ((*answer)["requestMode"], "gpt-image-json");
  EXPECT_FALSE(answer->contains("multipartImageField"));
}

// References switch the GPT image route to a multipart POST on /v1/images/edits. Here 4K at 1:1
// yields model gpt-image-2-4K and size 2880x2880, and image_count 0 is sent as n "1". A non-blank
// quality keeps its spaces (" high "), unlike the blank one above.
TEST_F(Routes, GptImageMultipartEdit) {
  fx_.gateway.script("/v1/images/edits", json_reply(200, test::b64_json_reply({result_})), 2);
  json request = fx_.request("openai", "gpt-image-2");
  request["resolution"] = "4K";
  request["aspect_ratio"] = "1:1";
  request["image_count"] = 0;
  request["provider_params"] = {{"quality", " high "}, {"output_format", "webp"}};
  request["images"] = {test::reference_image("a\"b\nc.png", "image/png", png1_),
                       test::reference_image("第二张.png", "image/png", png2_)};
  auto answer = fx_.generate(request);
  ASSERT_TRUE(answer.has_value()) << answer.error();

  const auto requests = fx_.gateway.requests("/v1/images/edits");
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  EXPECT_EQ(sent.header("accept"), "application/json");
  EXPECT_EQ(sent.header("accept-encoding"), "identity");
  // The multipart edit omits new-api-user, although the JSON generation sends it.
  EXPECT_EQ(sent.header("new-api-user"), std::nullopt);
  const std::string content_type = sent.header("content-type").value_or("");
  // Only the boundary's prefix is fixed; the rest varies, so it is read back from the header and
  // used to rebuild the expected body.
  ASSERT_TRUE(content_type.starts_with("multipart/form-data; boundary=----brimova-gpt-image-")) << content_type;
  const std::string boundary = content_type.substr(std::string_view("multipart/form-data; boundary=").size());
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"model", "gpt-image-2-4K"}, {"prompt", "温暖的客厅"}, {"size", "2880x2880"},
      {"quality", " high "},       {"output_format", "webp"}, {"n", "1"}};
  for (const auto& [name, value] : texts) {
    const auto* part = sent.part(name);
    ASSERT_NE(part, nullptr) << name;
    EXPECT_EQ(part->content, value) << name;
  }
  // File parts are collected in form order, so files[0] and files[1] follow the order of the
  // request's images.
  std::vector<const test::RecordedPart*> files;
  for (const auto& part : sent.parts) {
    if (part.name == "image[]") files.push_back(&part);
  }
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0]->content, png1_);
  EXPECT_EQ(files[0]->content_type, "image/png");
  EXPECT_EQ(files[1]->content, png2_);
  EXPECT_EQ(files[1]->file_name, "第二张.png");
  // The body byte for byte: its length is that of the form built with the same boundary (the file name's
  // quote escaped, its line feed a space).
  std::vector<RequestImage> images = {{"a\"b\nc.png", "image/png", "", png1_}, {"第二张.png", "image/png", "", png2_}};
  // Building the form with the recorded boundary makes its size comparable with the content-length
  // that was sent.
  const auto expected = build_gpt_image_body("image[]", "gpt-image-2-4K", "温暖的客厅", "2880x2880", " high ", "webp",
                                             1, images, boundary);
  // The first file name has its quote escaped as \" and its line feed replaced by a space, so a
  // name cannot break out of the Content-Disposition line.
  EXPECT_NE(expected.body.joined().find("filename=\"a\\\"b c.png\""), std::string::npos);
  EXPECT_EQ(sent.header("content-length"), std::to_string(expected.body.size()));

  EXPECT_EQ((*answer)["endpoint"], "/v1/images/edits");
  EXPECT_EQ((*answer)["providerModel"], "gpt-image-2-4K");
  EXPECT_EQ((*answer)["requestMode"], "gpt-image-multipart");
  EXPECT_EQ((*answer)["multipartImageField"], "image[]");

  // On the own gateway's domain the file fields are "image".
  fx_.services.own_gateway_domain = "127.0.0.1";
  auto own = fx_.generate(request);
  ASSERT_TRUE(own.has_value()) << own.error();
  EXPECT_EQ((*own)["multipartImageField"], "image");
  // at(1) is the second edit request, the one made by this second generate call.
  EXPECT_NE(fx_.gateway.requests("/v1/images/edits").at(1).part("image"), nullptr);
}

// Each failure text has the form class:message；endpoint= status= headers= response=. Statuses 400
// and 422 are FATAL, while 503, 500 and a 200 whose body has success false are RETRYABLE. The
// message comes from error.message or a top-level message; otherwise it falls back to "NewAPI
// multipart 请求失败: <status>". For example, {"error":{"message":"bad size"}} is 32 bytes long, hence
// content-length 32.
TEST_F(Routes, GptImageMultipartFailuresAreClassed) {
  const std::string long_text(3500, 'y');
  const struct {
    test::Reply reply;
    std::string expected;
  } cases[] = {
      {json_reply(400, {{"error", {{"message", "bad size"}}}}),
       R"(GENERATION_FATAL:bad size；endpoint=/v1/images/edits status=400 headers={"content-length":"32","content-type":"application/json"} response={"error":{"message":"bad size"}})"},
      {json_reply(503, {{"error", {{"message", "bad size"}}}}),
       R"(GENERATION_RETRYABLE:bad size；endpoint=/v1/images/edits status=503 headers={"content-length":"32","content-type":"application/json"} response={"error":{"message":"bad size"}})"},
      {json_reply(200, {{"success", false}}),
       R"(GENERATION_RETRYABLE:NewAPI multipart 请求失败: 200；endpoint=/v1/images/edits status=200 headers={"content-length":"17","content-type":"application/json"} response={"success":false})"},
      {json_reply(422, {{"detail_x", 1}}),
       R"(GENERATION_FATAL:NewAPI multipart 请求失败: 422；endpoint=/v1/images/edits status=422 headers={"content-length":"14","content-type":"application/json"} response={"detail_x":1})"},
      {json_reply(500, {{"message", long_text}}),
       "GENERATION_RETRYABLE:" + long_text + R"(；endpoint=/v1/images/edits status=500 headers={"content-length":"3514","content-type":"application/json"} response={"message":")" +
           std::string(2988, 'y') + "\n...[响应内容已截断]"},
  };
  json request = fx_.request("openai", "gpt-image-2");
  request["images"] = {test::reference_image("a.png", "image/png", png1_)};
  for (const auto& c : cases) {
    fx_.gateway.script("/v1/images/edits", c.reply);
    auto answer = fx_.generate(request);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.expected);
  }
  // One scripted reply per case and five requests in all, so no status, retryable or not, makes
  // the command send again.
  EXPECT_EQ(fx_.gateway.requests("/v1/images/edits").size(), 5u);  // never repeated
}

// Grok JSON in both forms. The upper-case endpoint_type "IMAGE" still selects the Grok route. With
// references, the request goes to /edits with each reference as an image_url data URL and n 1,
// although image_count is 3. Without references it goes to /generations with n 3.
TEST_F(Routes, GrokJsonWithReferencesAndWithout) {
  fx_.gateway.script("/v1/images/edits", json_reply(200, test::b64_json_reply({result_})));
  fx_.gateway.script("/v1/images/generations", json_reply(200, test::b64_json_reply({result_})));
  json request = fx_.request("grok", "grok-imagine-image");
  request["endpoint_type"] = "IMAGE";
  request["image_count"] = 3;
  request["images"] = {test::reference_image("a.png", "image/png", png1_), test::reference_image("b.png", "image/png", png2_)};
  auto edit = fx_.generate(request);
  ASSERT_TRUE(edit.has_value()) << edit.error();
  // The same request minus images takes the generation path.
  request.erase("images");
  auto generation = fx_.generate(request);
  ASSERT_TRUE(generation.has_value()) << generation.error();

  const auto edits = fx_.gateway.requests("/v1/images/edits");
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0].body, R"({"aspect_ratio":"16:9","images":[{"type":"image_url","url":")" +
                               test::data_url("image/png", png1_) + R"("},{"type":"image_url","url":")" +
                               test::data_url("image/png", png2_) +
                               R"("}],"model":"grok-imagine-image","n":1,"prompt":"温暖的客厅","resolution":"2k",)"
                               R"("response_format":"b64_json"})");
  expect_gateway_headers(edits[0], true);
  EXPECT_EQ((*edit)["requestMode"], "grok-image-edit-json");
  // requestedImages here is 2, the number of references sent; the generation answer below reports
  // 0.
  EXPECT_EQ((*edit)["requestedImages"], 2);
  EXPECT_EQ((*edit)["endpoint"], "/v1/images/edits");
  EXPECT_EQ((*edit)["providerModel"], "grok-imagine-image");
  EXPECT_FALSE(edit->contains("referenceTransport"));

  const auto generations = fx_.gateway.requests("/v1/images/generations");
  ASSERT_EQ(generations.size(), 1u);
  EXPECT_EQ(generations[0].body, R"({"aspect_ratio":"16:9","model":"grok-imagine-image","n":3,"prompt":"温暖的客厅",)"
                                 R"("resolution":"2k","response_format":"b64_json"})");
  EXPECT_EQ((*generation)["requestMode"], "grok-image-generation-json");
  EXPECT_EQ((*generation)["requestedImages"], 0);
}

// A Grok failure text gets a note that names the protocol and the count of references sent (1
// here). A resolution the builder refuses fails with its own message, and no request goes out.
TEST_F(Routes, GrokFailuresCarryTheReferenceCountNote) {
  fx_.gateway.script("/v1/images/edits", json_reply(400, {{"error", {{"message", "image 或 images 数量必须在 1 到 8 之间"}}}}));
  json request = fx_.request("grok", "grok-imagine-image");
  request["images"] = {test::reference_image("a.png", "image/png", png1_)};
  auto answer = fx_.generate(request);
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().starts_with("GENERATION_FATAL:image 或 images 数量必须在 1 到 8 之间；endpoint=/v1/images/edits"))
      << answer.error();
  EXPECT_NE(answer.error().find("；客户端已按 xAI JSON 图片对象协议发送 1 张参考图"), std::string::npos) << answer.error();
  // A request the builder refuses is never sent.
  request["resolution"] = "4k";
  auto refused = fx_.generate(request);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Grok 图片模型只支持 1K 或 2K：4k");
  // Still one request, so the refused 4k call never reached the gateway.
  EXPECT_EQ(fx_.gateway.requests("/v1/images/edits").size(), 1u);
}

// Google's native call. Resolution "4k" picks the model registered with the -4K suffix in the
// path, and the access token travels as the key query. The prompt gains an appended line stating
// the ratio and clarity. Of 12 references only the first 10 are sent, as inline_data in order.
TEST_F(Routes, GoogleSendsInlinePartsAndTheKeyInTheAddress) {
  fx_.gateway.add_gemini_model("gemini-2.5-flash-image-4K");
  fx_.gateway.add_gemini_model("gemini-2.5-flash-image-2K");
  const std::string route4k = "/v1beta/models/gemini-2.5-flash-image-4K:generateContent";
  fx_.gateway.script(route4k, json_reply(200, test::gemini_inline_reply({result_})));
  json request = fx_.request("google", "gemini-2.5-flash-image");
  request["endpoint_type"] = "text";
  request["prompt"] = "客厅";
  request["resolution"] = "4k";
  json images = json::array();
  // i % 2 alternates png1_ and png2_, so the order of the sent parts can be checked.
  for (int i = 0; i < 12; ++i) images.push_back(test::reference_image("r.png", "image/png", i % 2 ? png2_ : png1_));
  request["images"] = images;
  auto answer = fx_.generate(request);
  ASSERT_TRUE(answer.has_value()) << answer.error();

  const auto requests = fx_.gateway.requests(route4k);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query, "key=" + fx_.access_token());
  expect_gateway_headers(requests[0], true);
  std::string parts = R"({"text":"客厅\n\n请输出图片。目标比例：16:9。目标清晰度：4K。"})";
  // Ten parts, not twelve: the two references past the tenth are dropped.
  for (int i = 0; i < 10; ++i) {
    parts += R"(,{"inline_data":{"data":")" + base64_encode(i % 2 ? png2_ : png1_) + R"(","mime_type":"image/png"}})";
  }
  EXPECT_EQ(requests[0].body, R"({"contents":[{"parts":[)" + parts +
                                  R"(],"role":"user"}],"generationConfig":{"imageConfig":{"aspectRatio":"16:9",)"
                                  R"("imageSize":"4K"},"responseModalities":["TEXT","IMAGE"]}})");
  // The reported endpoint leaves the model name out of the path.
  EXPECT_EQ((*answer)["endpoint"], "/v1beta/models/:generateContent");
  EXPECT_EQ((*answer)["providerModel"], "gemini-2.5-flash-image-4K");
  EXPECT_EQ((*answer)["requestMode"], "gemini-native");

  // Verbatim, and a resolution outside the tiers is 2K.
  const std::string route2k = "/v1beta/models/gemini-2.5-flash-image-2K:generateContent";
  fx_.gateway.script(route2k, json_reply(200, test::gemini_inline_reply({result_})));
  // verbatim_prompt sends the prompt text alone. "8k" is outside the tiers, so the 2K model and
  // imageSize "2K" are used.
  request["verbatim_prompt"] = true;
  request["resolution"] = "8k";
  request.erase("images");
  ASSERT_TRUE(fx_.generate(request).has_value());
  EXPECT_EQ(fx_.gateway.requests(route2k).at(0).body,
            R"({"contents":[{"parts":[{"text":"客厅"}],"role":"user"}],"generationConfig":{"imageConfig":)"
            R"({"aspectRatio":"16:9","imageSize":"2K"},"responseModalities":["TEXT","IMAGE"]}})");
}

// The access token is redacted from failure texts on both the Google and the multipart routes.
// With diagnostics on, it is also kept out of stderr, out of the request.json copy in the timing
// folder and out of the timing log.
TEST_F(Routes, TheAccessTokenNeverReachesAFailureText) {
  // A gateway that quotes the address it was asked for, key and all.
  const std::string token = fx_.access_token();
  ASSERT_FALSE(token.empty());
  fx_.gateway.add_gemini_model("gemini-2.5-flash-image-2K");
  fx_.gateway.script("/v1beta/models/gemini-2.5-flash-image-2K:generateContent",
                     json_reply(400, {{"error", {{"message", "unknown model in /v1beta/models/x?key=" + token}}}}));
  auto google = fx_.generate(fx_.request("google", "gemini-2.5-flash-image"));
  ASSERT_FALSE(google.has_value());
  EXPECT_EQ(google.error().find(token), std::string::npos) << google.error();
  EXPECT_NE(google.error().find("?key=[REDACTED]"), std::string::npos) << google.error();

  // The multipart edit: the page's text and the diagnostic's copy are both redacted.
  setenv("OV_IMAGE_DIAGNOSTICS", "1", 1);
  fx_.gateway.script("/v1/images/edits", json_reply(401, {{"message", "token " + token + " refused"}}));
  json request = fx_.request("openai", "gpt-image-2");
  request["images"] = {test::reference_image("a.png", "image/png", png1_)};
  // Stderr is captured so that anything the diagnostics print can be checked for the token.
  testing::internal::CaptureStderr();
  auto edit = fx_.generate(request);
  const std::string err = testing::internal::GetCapturedStderr();
  unsetenv("OV_IMAGE_DIAGNOSTICS");
  ASSERT_FALSE(edit.has_value());
  EXPECT_TRUE(edit.error().starts_with("GENERATION_FATAL:token [REDACTED] refused；")) << edit.error();
  EXPECT_EQ(err.find(token), std::string::npos);
  std::string description;
  // Each subfolder of the timing folder is read for its request.json. If there were several,
  // assign would keep only the last one read.
  for (const auto& entry : fs::directory_iterator(fx_.timing_folder())) {
    if (entry.is_directory()) {
      std::ifstream in(entry.path() / "request.json");
      description.assign(std::istreambuf_iterator<char>(in), {});
    }
  }
  ASSERT_FALSE(description.empty());
  EXPECT_EQ(description.find(token), std::string::npos);
  EXPECT_NE(description.find("token [REDACTED] refused"), std::string::npos);
  // The timing log never holds it either.
  std::ifstream log(fx_.timing_folder() / kTimingLogFile);
  const std::string lines((std::istreambuf_iterator<char>(log)), {});
  EXPECT_EQ(lines.find(token), std::string::npos);
}

// ---- Seedream ----

class Seedream : public ::testing::Test {
 protected:
  // Seedream fixture: each case builds a fresh fixture. image_at serves a distinct PNG on the host
  // and answers with a URL to it. native_base points the gateway base at an /API/V3/ path, which
  // selects the native mode.
  void SetUp() override { reset(); }
  // Each case on a gateway of its own, so that no scripted reply is left over for the next.
  void reset() {
    fx_ = std::make_unique<test::ImageGenFixture>();
    fx_->sign_in();
  }
  // A reply pointing at one image of the host, distinct per request.
  test::Reply image_at(const std::string& path) {
    // The counter changes both size and content, so each served image differs from the others.
    ++images_;
    fx_->host.serve(path, {.status = 200, .body = test::png_image(500 + images_, images_), .content_type = "image/png"});
    return json_reply(200, test::url_reply({fx_->host.url(path)}));
  }
  json request(int count) {
    json r = fx_->request("seedream", "seedream-5-0");
    r["image_count"] = count;
    r["images"] = {test::reference_image("a.png", "image/png", png_)};
    return r;
  }
  void native_base() { fx_->set_gateway_base(fx_->gateway.base_url() + "/API/V3/"); }
  void native(test::Reply reply) { fx_->gateway.script("/api/v3/images/generations", std::move(reply)); }
  void compat(test::Reply reply) { fx_->gateway.script("/v1/images/generations", std::move(reply)); }
  std::size_t native_count() { return fx_->gateway.requests("/api/v3/images/generations").size(); }
  std::size_t compat_count() { return fx_->gateway.requests("/v1/images/generations").size(); }

  const std::string png_ = test::png_image(300, 1);
  std::unique_ptr<test::ImageGenFixture> fx_;
  std::uint32_t images_ = 0;
};

// In compatible mode there is one request per image, each carrying the single reference as a data
// URL with sequential generation disabled. image_count 9 results in 4 requests and requestedImages
// 4.
TEST_F(Seedream, CompatibleModeSendsOneRequestPerImage) {
  for (int i = 0; i < 4; ++i) compat(image_at("/s" + std::to_string(i)));
  auto answer = fx_->generate(request(9));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(compat_count(), 4u);
  EXPECT_EQ(native_count(), 0u);
  for (const auto& r : fx_->gateway.requests("/v1/images/generations")) {
    EXPECT_EQ(r.body, R"({"image":")" + test::data_url("image/png", png_) +
                          R"(","model":"seedream-5-0","prompt":"温暖的客厅","response_format":"url",)"
                          R"("sequential_image_generation":"disabled","size":"2728x1536","watermark":false})");
    expect_gateway_headers(r, true);
  }
  EXPECT_EQ((*answer)["generatedImages"].size(), 4u);
  EXPECT_EQ((*answer)["requestedImages"], 4);
  EXPECT_EQ((*answer)["completedRequests"], 4);
  EXPECT_EQ((*answer)["generationWarnings"], json::array());
  EXPECT_EQ((*answer)["endpoint"], "/v1/images/generations");
  EXPECT_EQ((*answer)["requestMode"], "seedream-openai-compatible");
  EXPECT_EQ((*answer)["providerModel"], "seedream-5-0");
  EXPECT_FALSE(answer->contains("nativeEndpointFallback"));

  // A count of 0 sends one request; a failure in compatible mode never switches paths.
  compat(image_at("/one"));
  // Count 0 still sends one request, taking the total from 4 to 5.
  ASSERT_TRUE(fx_->generate(request(0)).has_value());
  EXPECT_EQ(compat_count(), 5u);
  // Even an Invalid URL reply on the compatible path is a plain failure: native_count stays 0.
  compat(test::invalid_url_reply("/api/v3/images/generations"));
  ASSERT_FALSE(fx_->generate(request(1)).has_value());
  EXPECT_EQ(native_count(), 0u);
}

// Only a 404 reply that carries "Invalid URL" switches to the compatible path, and native is tried
// once in every case. A 404 without those words, or those words with a 400, is a FATAL failure
// with no compatible request.
TEST_F(Seedream, FallbackHappensOnceAndOnlyOnTheNotFoundReply) {
  struct Case {
    const char* name;
    test::Reply first;
    bool falls_back;
  };
  const Case cases[] = {
      {"404 Invalid URL", test::invalid_url_reply("/api/v3/images/generations"), true},
      {"404 without the words", json_reply(404, {{"error", {{"message", "no such model"}}}}), false},
      {"Invalid URL with 400", json_reply(400, {{"error", {{"message", "Invalid URL"}}}}), false},
  };
  for (const auto& c : cases) {
    reset();
    native_base();
    native(c.first);
    // After a switch both images go to the compatible path; the native one would refuse again.
    native(test::invalid_url_reply("/api/v3/images/generations"));
    compat(image_at("/f1"));
    compat(image_at("/f2"));
    auto answer = fx_->generate(request(2));
    EXPECT_EQ(native_count(), 1u) << c.name;
    if (c.falls_back) {
      ASSERT_TRUE(answer.has_value()) << c.name << ": " << answer.error();
      EXPECT_EQ(compat_count(), 2u) << c.name;
      EXPECT_EQ((*answer)["requestMode"], "seedream-openai-compatible");
      EXPECT_EQ((*answer)["endpoint"], "/v1/images/generations");
      EXPECT_EQ((*answer)["completedRequests"], 2);
      EXPECT_EQ((*answer)["generatedImages"].size(), 2u);
    } else {
      ASSERT_FALSE(answer.has_value()) << c.name;
      EXPECT_TRUE(answer.error().starts_with("GENERATION_FATAL:")) << answer.error();
      EXPECT_EQ(compat_count(), 0u) << c.name;
    }
  }
}

// Native mode starts with the native path. When the second native reply is the Invalid URL 404,
// the remaining image goes to the compatible path: 2 native requests and 1 compatible.
TEST_F(Seedream, NativeModeAndASwitchAfterAFirstSuccess) {
  native_base();
  native(image_at("/n1"));
  native(test::invalid_url_reply("/api/v3/images/generations"));
  compat(image_at("/c2"));
  auto answer = fx_->generate(request(2));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(native_count(), 2u);
  EXPECT_EQ(compat_count(), 1u);
  // The mode at the end is reported, though the first reply came from the native path.
  EXPECT_EQ((*answer)["requestMode"], "seedream-openai-compatible");
  EXPECT_EQ((*answer)["completedRequests"], 2);

  reset();
  native_base();
  native(image_at("/n"));
  auto plain = fx_->generate(request(1));
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ((*plain)["requestMode"], "seedream-native");
  EXPECT_EQ((*plain)["endpoint"], "/api/v3/images/generations");
  // The native body has no "n" key.
  EXPECT_EQ(fx_->gateway.requests("/api/v3/images/generations").at(0).body.find("\"n\""), std::string::npos);
}

// A failure after a success becomes a warning and stops the loop: the third request is never sent.
// requestIndex 2 marks the second request, so the index counts from 1. A failure on the first
// request is the answer itself.
TEST_F(Seedream, ALaterFailureIsAWarningAndAFirstOneTheAnswer) {
  compat(image_at("/ok"));
  compat(json_reply(503, {{"error", {{"message", "busy"}}}}));
  auto answer = fx_->generate(request(3));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(compat_count(), 2u);  // the third is never sent
  EXPECT_EQ((*answer)["completedRequests"], 1);
  EXPECT_EQ((*answer)["requestedImages"], 3);
  ASSERT_EQ((*answer)["generationWarnings"].size(), 1u);
  EXPECT_EQ((*answer)["generationWarnings"][0]["requestIndex"], 2);
  EXPECT_TRUE((*answer)["generationWarnings"][0]["message"].get<std::string>().starts_with("GENERATION_RETRYABLE:busy；"));

  reset();
  compat(json_reply(503, {{"error", {{"message", "busy"}}}}));
  auto failed = fx_->generate(request(3));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("GENERATION_RETRYABLE:busy；endpoint=/v1/images/generations status=503"))
      << failed.error();
  EXPECT_EQ(compat_count(), 1u);

  // A model the route cannot serve is refused before anything is sent.
  json bad = request(1);
  bad["model"] = "dall-e-3";
  auto refused = fx_->generate(bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "不支持的 Seedream 模型：dall-e-3");
  // The count stays 1, so the unsupported model was refused before sending.
  EXPECT_EQ(compat_count(), 1u);
}

// The base check ignores case, surrounding spaces and trailing slashes, but needs a whole
// "/api/v3" segment at the end. The hint needs the native endpoint, status 404 and "invalid url"
// together, in any case and with text between them.
TEST(SeedreamRules, BaseAndHint) {
  EXPECT_TRUE(base_url_ends_with_api_v3("https://h/gateway/newapi/API/V3/"));
  EXPECT_TRUE(base_url_ends_with_api_v3("  https://h/api/v3// "));
  EXPECT_FALSE(base_url_ends_with_api_v3("https://h/api/v3x"));
  EXPECT_FALSE(base_url_ends_with_api_v3("api/v3"));
  EXPECT_TRUE(base_url_ends_with_api_v3("/api/v3"));
  const std::string all = "GENERATION_FATAL:x；endpoint=/api/v3/images/generations status=404 Not Found response=Invalid URL";
  EXPECT_TRUE(seedream_not_found_hint(all));
  EXPECT_TRUE(seedream_not_found_hint("ENDPOINT=/API/V3/IMAGES/GENERATIONS STATUS=404 INVALID URL"));
  EXPECT_FALSE(seedream_not_found_hint("endpoint=/api/v3/images/generations status=404 not found"));
  EXPECT_FALSE(seedream_not_found_hint("endpoint=/api/v3/images/generations status=400 invalid url"));
  EXPECT_FALSE(seedream_not_found_hint("endpoint=/v1/images/generations status=404 invalid url"));
}

}  // namespace
}  // namespace calvisk
