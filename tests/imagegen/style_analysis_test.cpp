/*
 * Tests style analysis, which runs on a Runtime task joined by each test. It checks the model,
 * prompt and images in a fixed order before anything is sent. It then posts one user message with
 * the prompt and at most ten image_url parts to /v1/chat/completions, and answers the gateway's
 * reply unchanged. Gateway refusals come back as classed texts, and resetting the session store
 * while a request is in flight cancels it.
 */
#include "imagegen/style_analysis.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "imagegen_fixture.hpp"
#include "support/reply_hold.hpp"

namespace calvisk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::json_reply;

class StyleAnalysis : public ::testing::Test {
 protected:
  void SetUp() override { fx_.sign_in(); }

  // The request is moved into the spawned task, and join returns that task's expected result.
  std::expected<json, std::string> analyze(json request) {
    return Runtime::instance()
        .spawn([this, request = std::move(request)] { return client_analyze_style(fx_.services, request); })
        .join();
  }
  // Builds a request with n JPEG data URLs. The model has surrounding spaces, which are sent as
  // they are. The access_token, newapi_base_url and user_id are not what the gateway sees: it gets
  // no new-api-user header and not "Bearer managed-session".
  json request(std::size_t images) {
    json list = json::array();
    for (std::size_t i = 0; i < images; ++i) {
      list.push_back({{"dataUrl", test::data_url("image/jpeg", test::test_image(test::ImageKind::Jpeg, 200, i))},
                      {"name", "ref" + std::to_string(i) + ".jpg"},
                      {"size", 200}});
    }
    return {{"model", " gpt-5 "}, {"prompt", "分析装修风格"}, {"images", list},
            {"access_token", "managed-session"}, {"newapi_base_url", "http://127.0.0.1:1/x"}, {"user_id", "9"}};
  }

  test::ImageGenFixture fx_;
};

// Checks run in order: model (missing, blank or not a string), then prompt, then images (none with
// a non-empty dataUrl), then a data URL without base64. None of these sends a request.
TEST_F(StyleAnalysis, ChecksInOrder) {
  const struct {
    json request;
    const char* error;
  } cases[] = {
      {json::object(), "风格分析模型不能为空"},
      {json{{"model", "  "}, {"prompt", "p"}}, "风格分析模型不能为空"},
      {json{{"model", 5}, {"prompt", "p"}}, "风格分析模型不能为空"},
      {json{{"model", "m"}}, "风格分析提示词不能为空"},
      {json{{"model", "m"}, {"prompt", " "}}, "风格分析提示词不能为空"},
      {json{{"model", "m"}, {"prompt", "p"}}, "请先上传装修风格参考图"},
      {json{{"model", "m"}, {"prompt", "p"}, {"images", {{{"name", "a.png"}}, {{"dataUrl", ""}}}}}, "请先上传装修风格参考图"},
      {json{{"model", "m"}, {"prompt", "p"}, {"images", {{{"name", "a.png"}, {"dataUrl", "data:image/png,xyz"}}}}},
       "图片不是 base64 data url: a.png"},
  };
  for (const auto& c : cases) {
    auto answer = analyze(c.request);
    ASSERT_FALSE(answer.has_value()) << c.request.dump();
    EXPECT_EQ(answer.error(), c.error) << c.request.dump();
  }
  EXPECT_TRUE(fx_.gateway.requests("/v1/chat/completions").empty());
}

// Of 12 images only the first 10 are sent, after the text part. The body fixes stream false and
// temperature 0.2.
TEST_F(StyleAnalysis, SendsOneUserMessageAndAnswersTheReplyUnchanged) {
  const json reply = {{"choices", json::array({{{"message", {{"content", "现代简约"}, {"role", "assistant"}}}}})},
                      {"id", "chatcmpl-1"},
                      {"usage", {{"total_tokens", 12}}}};
  fx_.gateway.script("/v1/chat/completions", json_reply(200, reply));
  const json sent = request(12);
  auto answer = analyze(sent);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, reply);

  const auto requests = fx_.gateway.requests("/v1/chat/completions");
  ASSERT_EQ(requests.size(), 1u);
  std::string parts = R"({"text":"分析装修风格","type":"text"})";
  for (int i = 0; i < 10; ++i) {
    parts += R"(,{"image_url":{"url":")" + sent["images"][i]["dataUrl"].get<std::string>() + R"("},"type":"image_url"})";
  }
  EXPECT_EQ(requests[0].body, R"({"messages":[{"content":[)" + parts +
                                  R"(],"role":"user"}],"model":" gpt-5 ","stream":false,"temperature":0.2})");
  EXPECT_EQ(requests[0].header("new-api-user"), std::nullopt);
  EXPECT_NE(requests[0].header("authorization"), "Bearer managed-session");
  EXPECT_EQ(requests[0].header("user-agent"), "brimova-desktop-client/1.0.0");
  // No image command: no timing and no progress.
  EXPECT_FALSE(std::filesystem::exists(fx_.timing_folder()));
  EXPECT_TRUE(fx_.events().empty());
}

// A 200 reply with success false is a RETRYABLE failure carrying the gateway's message.
TEST_F(StyleAnalysis, GatewayRefusalsAndASignOutInFlight) {
  fx_.gateway.script("/v1/chat/completions", json_reply(200, {{"success", false}, {"message", "额度不足"}}));
  auto refused = analyze(request(1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("GENERATION_RETRYABLE:额度不足；endpoint=/v1/chat/completions status=200"))
      << refused.error();

  test::ReplyHold hold(json_reply(200, {{"choices", json::array()}}));
  fx_.gateway.script_answer("/v1/chat/completions", hold.handler());
  auto handle = Runtime::instance().spawn([this] { return client_analyze_style(fx_.services, request(1)); });
  // Waiting until the held request reaches the gateway makes the reset happen while it is in
  // flight, which yields SESSION_CANCELLED. After the reset, a new call fails with the sign-in
  // message.
  ASSERT_TRUE(hold.wait_for_arrivals(1));
  reset_session_store(fx_.store);
  auto cancelled = handle.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), "SESSION_CANCELLED");

  auto signed_out = analyze(request(1));
  ASSERT_FALSE(signed_out.has_value());
  EXPECT_EQ(signed_out.error(), "登录会话已失效，请重新登录");
}

}  // namespace
}  // namespace calvisk
