// The edges of the gateway posts' reception: every status at the borders of its class, and an API key
// in the address that a transport message happens to repeat.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "gateway/gateway_post.hpp"
#include "platform/fake/fake_folders.hpp"
#include "platform/fake/temp_home.hpp"
#include "session/session_store.hpp"
#include "session/session_test_support.hpp"
#include "support/test_server.hpp"

namespace calvisk {
namespace {

using nlohmann::json;

std::string code_of(const std::expected<json, std::string>& result) {
  if (result) return "ok";
  return result.error().substr(0, result.error().find(':'));
}

TEST(GatewayReplyClass, EveryStatusAtTheBordersOfItsClass) {
  struct Case {
    std::uint16_t status;
    json body;
    std::string code;
  };
  const json none = json::object();
  const json refused = {{"success", false}};
  const json accepted = {{"success", true}};
  const Case cases[] = {
      {199, none, "GENERATION_FATAL"},     {200, none, "ok"},
      {299, none, "ok"},                   {300, none, "GENERATION_FATAL"},
      {428, none, "GENERATION_FATAL"},     {429, none, "GENERATION_RETRYABLE"},
      {430, none, "GENERATION_FATAL"},     {499, none, "GENERATION_FATAL"},
      {500, none, "GENERATION_RETRYABLE"}, {599, none, "GENERATION_RETRYABLE"},
      {600, none, "GENERATION_FATAL"},     {200, refused, "GENERATION_RETRYABLE"},
      {299, refused, "GENERATION_RETRYABLE"}, {404, refused, "GENERATION_RETRYABLE"},
      {200, accepted, "ok"},               {299, accepted, "ok"},
  };
  for (const auto& c : cases) {
    auto result = classify_received_response(ReceivedResponse{json::object(), c.status, c.body}, "/v1/x");
    EXPECT_EQ(code_of(result), c.code) << c.status << " " << c.body.dump();
    if (result) {
      EXPECT_EQ(*result, c.body);
    }
  }
}

// A signed-in session whose account service is the given raw peer.
class RawPeerSession {
 public:
  explicit RawPeerSession(const test::RawServer& raw) : RawPeerSession(raw.base_url()) {}
  explicit RawPeerSession(const std::string& base_url) : folders_(root_.root()) {
    const std::uint64_t generation = reset_session_store(store_);
    SessionState state = test::make_session(store_, generation);
    state.account_base_url = base_url;
    EXPECT_TRUE(store_session_state(store_, state));
  }
  GatewayContext context() { return GatewayContext{store_, folders_}; }

 private:
  TempHome root_;
  FakeFolders folders_;
  SessionStore store_;
};

TEST(GatewayPostKeys, AKeyInTheAddressIsMaskedWhereverAMessageRepeatsIt) {
  // The peer closes without a reply, so curl's text says "Empty reply from server"; a key that happens
  // to be a word of that text must still never be shown.
  test::RawServer raw(test::RawReply{.bytes = ""});
  RawPeerSession session(raw);
  const GatewayContext context = session.context();
  const auto address = Url::parse(raw.url("/gateway/newapi/v1/images/generations?alt=sse&key=server"));
  ASSERT_TRUE(address.has_value());

  auto image = post_newapi_json(context, HttpClient{}, *address, "/v1/images/generations", "7", json::object());
  ASSERT_FALSE(image.has_value());
  auto video = post_grok_video_task(context, HttpClient{}, *address, json::object());
  ASSERT_FALSE(video.has_value());
  for (const std::string& text : {image.error(), video.error()}) {
    EXPECT_EQ(text.find("server"), std::string::npos) << text;
    EXPECT_NE(text.find("<redacted>"), std::string::npos) << text;
  }
}

TEST(GatewayVideoTasks, AReplyCutOffMidBodyIsAReadFailureNotASendFailure) {
  test::RawServer raw(test::RawReply{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"id\":"});
  RawPeerSession session(raw);
  const auto address = Url::parse(raw.url("/gateway/newapi/v1/videos"));
  ASSERT_TRUE(address.has_value());
  auto grok = post_grok_video_task(session.context(), HttpClient{}, *address, json::object());
  ASSERT_FALSE(grok.has_value());
  EXPECT_TRUE(grok.error().starts_with("Grok 视频任务响应读取失败: ")) << grok.error();
  auto newdance = post_newdance_video_task(session.context(), HttpClient{}, *address, json::object());
  ASSERT_FALSE(newdance.has_value());
  EXPECT_TRUE(newdance.error().starts_with("newdance 视频任务响应读取失败: ")) << newdance.error();
}

TEST(GatewayVideoTasks, AReplyMayReachItsCapButNotPassIt) {
  constexpr std::uint64_t kCap = 16u << 20;
  test::TestServer server;
  server.reply("POST", "/gateway/newapi/v1/at-cap", {.stream = test::Stream{.size = kCap}});
  server.reply("POST", "/gateway/newapi/v1/over-cap", {.stream = test::Stream{.size = kCap + 1}});
  RawPeerSession session(server.base_url());
  // A body of exactly the cap is read whole (and then found not to be JSON); one byte more is not read.
  auto at_cap = post_grok_video_task(session.context(), HttpClient{}, *Url::parse(server.url("/gateway/newapi/v1/at-cap")),
                                     json::object());
  ASSERT_FALSE(at_cap.has_value());
  EXPECT_TRUE(at_cap.error().starts_with("NewAPI 响应不是可解析 JSON：")) << at_cap.error().substr(0, 200);
  auto over = post_grok_video_task(session.context(), HttpClient{}, *Url::parse(server.url("/gateway/newapi/v1/over-cap")),
                                   json::object());
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().starts_with("Grok 视频任务响应读取失败: ")) << over.error().substr(0, 200);
}

}  // namespace
}  // namespace calvisk
