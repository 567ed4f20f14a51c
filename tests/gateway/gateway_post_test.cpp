/*
 * Tests for posting JSON to the model gateway with the signed-in session's credentials. They cover
 * three kinds of post: post_newapi_json, which sends a New-Api-User value and gives coded error
 * texts; post_newapi_json_value, which joins a base and a route; and the Grok and newdance video
 * task posts, which return the status and body as a value. Each test signs in through the
 * GatewayFixture and scripts the loopback gateway's reply for a route. It then posts and checks
 * the result or the exact error text, the recorded requests, and that no temporary file is left.
 * Helper threads end the session or move a manual clock while a post is still waiting.
 */
#include "gateway/gateway_post.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "gateway/gateway_address.hpp"
#include "gateway/gateway_user_agent.hpp"
#include "gateway_fixture.hpp"
#include "platform/fake/fake_folders.hpp"
#include "session/credential_gate.hpp"
#include "session/session_test_support.hpp"

namespace calvisk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::json_reply;
using test::Reply;

// The path that is scripted and recorded on the fake gateway, and also the endpoint that error
// texts quote.
constexpr std::string_view kRoute = "/v1/images/generations";
// The sent body is the compact dump of this object, with its keys in sorted order:
// {"model":"gpt-image-1","prompt":"oak and linen"}, which is 48 bytes.
const json kBody = {{"model", "gpt-image-1"}, {"prompt", "oak and linen"}};

class GatewayPost : public ::testing::Test {
 protected:
  // The clock defaults to the system clocks; the manual-clock subclass passes its own, so its
  // deadlines pass only when a test moves time.
  explicit GatewayPost(const Clock& clock = system_clocks()) : fx_(clock) {}
  // Every test starts signed in; tests that need the session to end do that themselves.
  void SetUp() override { fx_.sign_in(); }

  // Builds the address from the gateway URL for the route and dereferences the parse without a
  // check. The route doubles as the endpoint name, and "1024" is the New-Api-User value that the
  // first test checks.
  std::expected<json, std::string> post(std::string_view route = kRoute) {
    return post_newapi_json(fx_.context(), HttpClient{}, *Url::parse(fx_.gateway.url(route)), route, "1024", kBody);
  }

  test::GatewayFixture fx_;
};

// Rebuilds the headers JSON that error texts quote: only content-length and content-type, in that
// order. For example, a 12-byte body gives
// {"content-length":"12","content-type":"application/json"}.
std::string headers_of(const std::string& body, std::string_view type = "application/json") {
  return R"({"content-length":")" + std::to_string(body.size()) + R"(","content-type":")" + std::string(type) + "\"}";
}

TEST_F(GatewayPost, SendsTheGatewayHeadersWithCredentials) {
  auto reply = post();
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(*reply, test::ModelGateway::image_reply());
  // The value post joins the gateway's base URL with the same route, so both posts land on kRoute
  // and two requests are recorded.
  auto value = post_newapi_json_value(fx_.context(), HttpClient{}, fx_.gateway.base_url(), "/v1/images/generations", kBody);
  ASSERT_TRUE(value.has_value()) << value.error();
  EXPECT_EQ(fx_.gateway.refusals(), 0);

  // Both kinds of post must carry the same common headers; only New-Api-User tells them apart.
  auto requests = fx_.gateway.requests(kRoute);
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.body, R"({"model":"gpt-image-1","prompt":"oak and linen"})");
    EXPECT_EQ(request.header("accept"), "application/json");
    EXPECT_EQ(request.header("accept-encoding"), "identity");
    EXPECT_EQ(request.header("user-agent"), std::string(kGatewayUserAgent));
    EXPECT_EQ(request.header("content-type"), "application/json");
    // header() returns an optional; the dereference relies on authorization being present.
    EXPECT_TRUE(request.header("authorization")->starts_with("Bearer "));
    EXPECT_TRUE(request.header("DPoP").has_value());
  }
  EXPECT_EQ(requests[0].header("New-Api-User"), "1024");
  EXPECT_EQ(requests[1].header("New-Api-User"), std::nullopt);
  // The reply body's temporary file is removed even after successful posts.
  EXPECT_TRUE(fx_.leftover_files().empty());
}

TEST_F(GatewayPost, ClassifiesReplies) {
  // A 3000-character body is quoted whole; the case at 224, one character longer, is where the
  // quoted response is cut.
  const std::string long_message(2986, 'x');  // {"message":"..."} is then 3000 characters
  struct Case {
    const char* name;
    Reply reply;
    std::string expected;  // the error text, or the compact body for a success
    bool success = false;
  };
  // The expected error text is the code and message, a full-width semicolon, the endpoint, the
  // status with its reason phrase, the headers, and the quoted response.
  auto failure = [](std::string code_and_message, std::string status, const Reply& reply, std::string response) {
    return code_and_message + "；endpoint=/v1/images/generations status=" + status + " headers=" +
           headers_of(reply.body, reply.content_type) + " response=" + response;
  };
  std::vector<Case> cases;
  // The response part of the text is the reply reparsed and compacted, so its keys appear in
  // sorted order rather than as they were sent.
  auto add_failure = [&](const char* name, Reply reply, std::string code_and_message, std::string status) {
    const std::string body = json_compact(json::parse(reply.body));
    cases.push_back({name, reply, failure(std::move(code_and_message), std::move(status), reply, body)});
  };
  // A boolean success false makes even a 200 retryable, and its message becomes the error message.
  add_failure("200 with success false", json_reply(200, {{"success", false}, {"message", "上游繁忙"}}),
              "GENERATION_RETRYABLE:上游繁忙", "200 OK");
  // With no message at all, the text falls back to a generic request failure that names the
  // status.
  add_failure("404 with success false", json_reply(404, {{"success", false}}),
              "GENERATION_RETRYABLE:NewAPI 请求失败: 404 Not Found", "404 Not Found");
  // An error object's message is used, and a 404 without success false is fatal.
  add_failure("404 with an error object", json_reply(404, {{"error", {{"message", "model not found"}}}}),
              "GENERATION_FATAL:model not found", "404 Not Found");
  add_failure("429", json_reply(429, {{"message", "slow down"}}), "GENERATION_RETRYABLE:slow down",
              "429 Too Many Requests");
  // 599 is still in the 5xx class and is retryable; 600 lies outside every class and is fatal.
  // Both have no reason phrase.
  add_failure("599", json_reply(599, json::object()),
              "GENERATION_RETRYABLE:NewAPI 请求失败: 599 <unknown status code>", "599 <unknown status code>");
  add_failure("600", json_reply(600, json::object()),
              "GENERATION_FATAL:NewAPI 请求失败: 600 <unknown status code>", "600 <unknown status code>");
  // A message of only spaces counts as absent: the generic text is used, and the error string
  // beside it is not.
  add_failure("blank message", json_reply(500, {{"message", "   "}, {"error", "ignored"}}),
              "GENERATION_RETRYABLE:NewAPI 请求失败: 500 Internal Server Error", "500 Internal Server Error");
  add_failure("400 with an error text", json_reply(400, {{"error", "bad size"}}), "GENERATION_FATAL:bad size",
              "400 Bad Request");
  add_failure("response of 3000 characters", json_reply(400, {{"message", long_message}}),
              "GENERATION_FATAL:" + long_message, "400 Bad Request");
  {
    // The message is still quoted whole in the code part, but the response part is cut to its
    // first 3000 characters plus a truncation mark.
    const Reply reply = json_reply(400, {{"message", long_message + "y"}});
    cases.push_back({"response of 3001 characters", reply,
                     failure("GENERATION_FATAL:" + long_message + "y", "400 Bad Request", reply,
                             reply.body.substr(0, 3000) + "\n...[响应内容已截断]")});
  }
  {
    // A body that is not JSON is fatal even with a 5xx status. Its text carries body_preview and
    // parse_error instead of response, and here the preview is the whole page.
    const Reply reply = test::html_error(503);
    cases.push_back({"503 HTML page", reply,
                     "GENERATION_FATAL:NewAPI 响应不是可解析 JSON：endpoint=/v1/images/generations status=503 "
                     "Service Unavailable headers=" +
                         headers_of(reply.body, reply.content_type) + " body_preview=" + reply.body +
                         " parse_error=" + json_parse(reply.body).error()});
  }
  // Only a boolean false counts as a refusal; the string "false" passes, and the body is returned
  // as it is.
  cases.push_back({"success as a text", json_reply(200, {{"success", "false"}, {"data", json::array()}}),
                   R"({"data":[],"success":"false"})", true});
  // Any 2xx status without a success field counts as success.
  cases.push_back({"201 without success", json_reply(201, {{"id", 1}}), R"({"id":1})", true});

  for (const auto& c : cases) {
    fx_.gateway.script(std::string(kRoute), c.reply);
    auto result = post();
    // ASSERT stops at a wrong outcome, so the next line never reads the alternative the result
    // does not hold.
    ASSERT_EQ(result.has_value(), c.success) << c.name << ": " << (result ? result->dump() : result.error());
    EXPECT_EQ(c.success ? json_compact(*result) : result.error(), c.expected) << c.name;
  }
  EXPECT_TRUE(fx_.leftover_files().empty());
}

// Base and route are joined as plain strings. A trailing slash gives a double slash, and "new"
// plus "api/..." splices into "newapi". A base without a scheme fails to parse, and a host other
// than the session's account service is refused before anything is sent.
TEST_F(GatewayPost, ValuePostJoinsBaseAndRouteAsTheyAre) {
  struct Case {
    std::string base;
    std::string route;
    std::string expected_path;  // or the error
  };
  // The session's account service; gateway paths under it are allowed to receive credentials.
  const std::string origin = fx_.service.base_url();
  const Case cases[] = {
      {origin + "/gateway/newapi", "/v1/images/generations", "/gateway/newapi/v1/images/generations"},
      {origin + "/gateway/newapi/v1", "/images/generations", "/gateway/newapi/v1/images/generations"},
      {origin + "/gateway/newapi/", "/v1/chat/completions", "/gateway/newapi//v1/chat/completions"},
      {origin + "/gateway/new", "api/v1/chat/completions", "/gateway/newapi/v1/chat/completions"},
      {"gateway.example/gateway/newapi", "/v1/images/generations", "NewAPI 地址无效: relative URL without a base"},
      {"https://elsewhere.example/gateway/newapi", "/v1/images/generations", "拒绝向非会话服务地址发送凭据"},
  };
  for (const auto& c : cases) {
    // The count is taken before each case, so only that case's requests are examined.
    const std::size_t before = fx_.service.server().request_count();
    auto result = post_newapi_json_value(fx_.context(), HttpClient{}, c.base, c.route, {{"stream", false}});
    // An expected_path starting with "/" marks a case that sends; any other value is the expected
    // error text.
    if (c.expected_path.starts_with("/")) {
      auto requests = fx_.service.server().requests();
      ASSERT_GT(requests.size(), before);
      EXPECT_EQ(requests.back().path, c.expected_path) << c.base << " + " << c.route;
    } else {
      EXPECT_EQ(result.error(), c.expected_path);
      // Refused cases must never reach the server.
      EXPECT_EQ(fx_.service.server().request_count(), before) << "nothing is sent";
    }
  }
}

// The same route answers according to the body's "stream" flag. The value post returns the plain
// document for false, and for true it returns a value built from the streamed reply.
TEST_F(GatewayPost, ChatDocumentAndStream) {
  auto document = post_newapi_json_value(fx_.context(), HttpClient{}, fx_.gateway.base_url(), "/v1/chat/completions",
                                         {{"stream", false}});
  ASSERT_TRUE(document.has_value()) << document.error();
  EXPECT_EQ(*document, test::ModelGateway::chat_document());
  auto stream = post_newapi_json_value(fx_.context(), HttpClient{}, fx_.gateway.base_url(), "/v1/chat/completions",
                                       {{"stream", true}});
  ASSERT_TRUE(stream.has_value()) << stream.error();
  EXPECT_EQ(*stream, test::ModelGateway::chat_stream_value());
}

TEST_F(GatewayPost, GeminiKeyIsNeverQuoted) {
  const std::string model = "gemini-2.5-flash-image";
  auto address = build_gemini_generate_url(fx_.gateway.base_url(), model, "sekret key");
  ASSERT_TRUE(address.has_value());
  // The endpoint passed is the full href, key included, yet no error text may quote the key.
  auto ok = post_newapi_json(fx_.context(), HttpClient{}, *address, address->href(), "1024", kBody);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_TRUE(ok->contains("candidates"));
  EXPECT_EQ(fx_.gateway.requests("/v1beta/models/" + model + ":generateContent").back().query, "key=sekret+key");

  // A 500 HTML page fails as unparseable JSON, and that text quotes the endpoint.
  fx_.gateway.script("/v1beta/models/" + model + ":generateContent", test::html_error(500));
  auto failed = post_newapi_json(fx_.context(), HttpClient{}, *address, address->href(), "1024", kBody);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("GENERATION_FATAL:NewAPI 响应不是可解析 JSON：endpoint=")) << failed.error();
  EXPECT_EQ(failed.error().find("sekret"), std::string::npos) << failed.error();
}

TEST_F(GatewayPost, TheReceiversReadFailureNeverQuotesTheKey) {
  // A key that happens to be a word of the transport's message for a body cut short.
  const std::string model = "gemini-2.5-flash-image";
  auto address = build_gemini_generate_url(fx_.gateway.base_url(), model, "remaining");
  ASSERT_TRUE(address.has_value());
  // The reply announces 1000 bytes but drops the connection after 100, so reading the body fails
  // part way.
  fx_.gateway.script("/v1beta/models/" + model + ":generateContent",
                     Reply{.content_type = "application/json", .stream = test::Stream{.size = 1000, .drop_after = 100}});
  auto failed = post_newapi_json(fx_.context(), HttpClient{}, *address, address->href(), "1024", kBody);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("RESULT_RECEIVE_FAILED:图片响应读取失败；endpoint=")) << failed.error();
  EXPECT_EQ(failed.error().find("remaining"), std::string::npos) << failed.error();
  // The key is replaced by a mark, not just left out of the text.
  EXPECT_NE(failed.error().find("<redacted>"), std::string::npos) << failed.error();
}

TEST_F(GatewayPost, SessionEndedDuringTheSend) {
  // The 60 s delay keeps the request open long enough for the session to be reset while it is in
  // flight.
  fx_.gateway.script(std::string(kRoute), Reply{.body = "{}", .delay = 60s});
  std::thread ender([&] {
    while (fx_.gateway.requests(kRoute).empty()) std::this_thread::sleep_for(2ms);
    reset_session_store(fx_.store);
  });
  auto result = post();
  ender.join();
  // The request has already gone out, so the outcome is reported as unknown, with the session's
  // cancellation as the cause.
  EXPECT_EQ(result.error(),
            "GENERATION_UNKNOWN:NewAPI 请求连接中断，结果状态未知；endpoint=/v1/images/generations "
            "error=SESSION_CANCELLED");
}

// Video task posts return the status and body as a value even for a 401. They send neither
// New-Api-User nor a user-agent. They fail only on an unparseable body, on the transport, or on a
// host that is not the session's.
TEST_F(GatewayPost, VideoTaskPosts) {
  const std::string url = fx_.gateway.url("/v1/videos");
  auto created = post_grok_video_task(fx_.context(), HttpClient{}, *Url::parse(url), {{"prompt", "pan left"}});
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_EQ(created->status, 200);
  EXPECT_EQ(created->body, json({{"id", "grok-1"}, {"status", "queued"}}));
  const auto request = fx_.gateway.requests("/v1/videos").back();
  EXPECT_EQ(request.body, R"({"prompt":"pan left"})");
  EXPECT_EQ(request.header("New-Api-User"), std::nullopt);
  EXPECT_EQ(request.header("user-agent"), std::nullopt);

  auto newdance = post_newdance_video_task(fx_.context(), HttpClient{}, *Url::parse(fx_.gateway.url("/v1/videos/")),
                                           {{"prompt", "x"}});
  ASSERT_TRUE(newdance.has_value()) << newdance.error();
  EXPECT_EQ(newdance->body["id"], "newdance-2");

  // A non-2xx reply is still a value; the caller reads the status itself.
  fx_.gateway.script("/v1/videos", json_reply(401, {{"message", "no quota"}}));
  auto refused = post_grok_video_task(fx_.context(), HttpClient{}, *Url::parse(url), json::object());
  ASSERT_TRUE(refused.has_value()) << refused.error();
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->body, json({{"message", "no quota"}}));

  const Reply page = test::html_error(502);
  fx_.gateway.script("/v1/videos", page);
  auto broken = post_grok_video_task(fx_.context(), HttpClient{}, *Url::parse(url), json::object());
  // Unlike the image post, this text has no code prefix, and its endpoint is the full URL rather
  // than the route.
  EXPECT_EQ(broken.error(), "NewAPI 响应不是可解析 JSON：endpoint=" + url + " status=502 Bad Gateway headers=" +
                                headers_of(page.body, page.content_type) + " body_preview=" + page.body +
                                " parse_error=" + json_parse(page.body).error());

  auto elsewhere = post_newdance_video_task(fx_.context(), HttpClient{},
                                            *Url::parse("https://elsewhere.example/gateway/newapi/v1/videos/"), {});
  EXPECT_EQ(elsewhere.error(), "拒绝向非会话服务地址发送凭据");
}

// A peer that closes the connection without any reply, signed in to by hand.
TEST(GatewayPostTransport, SendFailures) {
  // The raw peer closes the connection without sending a byte, so every post fails in the
  // transport.
  test::RawServer raw(test::RawReply{.bytes = ""});
  TempHome root;
  FakeFolders folders(root.root());
  SessionStore store;
  const std::uint64_t generation = reset_session_store(store);
  SessionState state = test::make_session(store, generation);
  // The raw peer becomes the session's account service, so credentials may be sent to it.
  state.account_base_url = raw.base_url();
  ASSERT_TRUE(store_session_state(store, state));
  const GatewayContext context{store, folders};
  const std::string url = raw.url("/gateway/newapi/v1/images/generations");

  auto coded = post_newapi_json(context, HttpClient{}, *Url::parse(url), kRoute, "7", kBody);
  EXPECT_TRUE(coded.error().starts_with(
      "GENERATION_UNKNOWN:NewAPI 请求连接中断，结果状态未知；endpoint=/v1/images/generations error="))
      << coded.error();
  EXPECT_GT(coded.error().size(), std::string_view("GENERATION_UNKNOWN:NewAPI 请求连接中断，结果状态未知；endpoint=/v1/images/generations error=").size());

  // The value post reports the transport failure with its flags. bodyBytes is 48, the length of
  // kBody's compact dump.
  auto uncoded = post_newapi_json_value(context, HttpClient{}, raw.url("/gateway/newapi"), std::string(kRoute), kBody);
  EXPECT_TRUE(uncoded.error().starts_with(
      "NewAPI 请求传输中断：endpoint=/v1/images/generations bodyBytes=48 timeout=false connect=false request=true "
      "body=false detail=Transport(Other: "))
      << uncoded.error();

  // The video post prefixes the transport error with a task-creation failure.
  auto video = post_grok_video_task(context, HttpClient{}, *Url::parse(raw.url("/gateway/newapi/v1/videos")), {});
  EXPECT_TRUE(video.error().starts_with("Grok 视频任务创建失败: ")) << video.error();
}

// The 600 s wait for the reply's headers, on a clock moved by hand.
class GatewayPostOnManualClock : public GatewayPost {
 protected:
  // The fixture is given the shared manual clock, so the headers deadline passes only when a test
  // advances it.
  GatewayPostOnManualClock() : GatewayPost(clock_) {}
  // Static inline, so the clock exists before the base fixture is built and outlives it.
  static inline ManualClock clock_;
};

TEST_F(GatewayPostOnManualClock, NoHeadersWithinTheDeadline) {
  // The 60 s real delay far exceeds the time the mover needs to push the manual clock past 600 s.
  fx_.gateway.script(std::string(kRoute), Reply{.body = "{}", .delay = 60s});
  std::atomic<bool> done{false};
  std::thread mover([&] {
    while (!done) {
      // Once the request is recorded, each 2 ms step adds 5 s, so 600 s pass after about 120
      // steps.
      if (!fx_.gateway.requests(kRoute).empty()) clock_.advance(5s);
      std::this_thread::sleep_for(2ms);
    }
  });
  auto result = post();
  // done stops the mover only after the post has returned; it is joined before the checks run.
  done = true;
  mover.join();
  EXPECT_EQ(result.error(),
            "GENERATION_UNKNOWN:生成任务超过600秒总时限，结果状态未知；endpoint=/v1/images/generations");
  EXPECT_TRUE(fx_.leftover_files().empty());
}

TEST_F(GatewayPostOnManualClock, ADeadlineStopsItsOwnExchangeAndNoOtherOfTheTask) {
  // Two exchanges of one task on two threads, as a generation's post and a download run side by side:
  // the post's 600 s deadline passes while the other exchange still waits for its reply.
  fx_.gateway.script(std::string(kRoute), Reply{.body = "{}", .delay = 60s});
  // The other exchange's reply comes 1.5 s later in real time, after the clock has jumped.
  fx_.gateway.script("/v1/videos", Reply{.body = R"({"id":"late"})", .content_type = "application/json",
                                         .delay = 1500ms});
  // Both threads install the same task, so the test shows that the deadline belongs to an exchange
  // and not to the task.
  const auto task = TaskContext::create();
  std::expected<json, std::string> posted;
  std::expected<VideoTaskReply, std::string> other;
  std::thread post_thread([&] {
    CurrentTaskScope in_task(task.get());
    posted = post();
  });
  std::thread other_thread([&] {
    CurrentTaskScope in_task(task.get());
    other = post_grok_video_task(fx_.context(), HttpClient{}, *Url::parse(fx_.gateway.url("/v1/videos")), {});
  });
  // Waits until both requests are in flight, so the jump falls while both exchanges wait for their
  // replies.
  while (fx_.gateway.requests(kRoute).empty() || fx_.gateway.requests("/v1/videos").empty()) {
    std::this_thread::sleep_for(2ms);
  }
  // 601 s puts the image post past its 600 s limit; the video post still receives its late reply.
  clock_.advance(601s);
  post_thread.join();
  other_thread.join();
  EXPECT_EQ(posted.error(),
            "GENERATION_UNKNOWN:生成任务超过600秒总时限，结果状态未知；endpoint=/v1/images/generations");
  ASSERT_TRUE(other.has_value()) << other.error();
  EXPECT_EQ(other->body, json({{"id", "late"}}));
}

}  // namespace
}  // namespace calvisk
