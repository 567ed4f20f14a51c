// The modeling chat against the loopback account service and model gateway: what is sent, every failure
// text, the session's hold on the call, and the debug dumps with their redaction.
#include "modeling/modeling_chat.hpp"

#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "core/json.hpp"
#include "gateway/gateway_fixture.hpp"
#include "modeling/chat_trace.hpp"
#include "modeling_fixture.hpp"
#include "support/test_server.hpp"

namespace calvisk {
namespace {

using nlohmann::json;
using test::names_in;
using test::read_bytes;
using test::Reply;
using test::Stream;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The gateway path under which the loopback gateway records and scripts chat requests.
constexpr std::string_view kRoute = "/v1/chat/completions";

// A minimal valid body; it asks for streaming, while the test below expects the body sent to the
// gateway to carry "stream": false.
json chat_body() {
  return json{{"model", "gpt-vision"},
              {"stream", true},
              {"temperature", 0.2},
              {"messages", json::array({json{{"role", "user"},
                                             {"content", json::array({json{{"type", "text"}, {"text", "墙在哪"}}})}}})}};
}

// Signs in on construction, so the store holds a session with a gateway address and an access
// token.
struct ChatFixture : test::GatewayFixture {
  ChatFixture() { sign_in(); }

  // Bundles the session store, folders and limits; default ChatLimits unless a test passes shorter
  // ones.
  ChatContext context(ChatLimits limits = {}) { return ChatContext{store, folders, limits}; }

  std::expected<json, std::string> chat(json body, ChatLimits limits = {}) {
    return run_zendur_chat_completion_in_session(context(limits), std::move(body));
  }

  // Each call's debug dumps go into a folder of their own below this root in the temporary folder.
  fs::path debug_root() const { return *folders.temporary() / "brimova-zendur-debug"; }

  // The one debug folder the calls so far have made.
  fs::path only_trace_folder() const {
    // Expects exactly one trace folder and returns an empty path when there is none, so front() is
    // never called on an empty list.
    auto traces = names_in(debug_root());
    EXPECT_EQ(traces.size(), 1u);
    return traces.empty() ? fs::path() : debug_root() / traces.front();
  }

  // Rewrites the signed-in record under its lock; the access token is replaced only when one is
  // given.
  void set_gateway(const std::string& address, std::optional<std::string> token = std::nullopt) {
    auto guard = store.record().lock();
    ASSERT_TRUE(guard.has_value());
    (**guard)->gateway_base_url = address;
    if (token) (**guard)->access_token = *token;
  }
};

// The text with its run-dependent numbers and paths replaced, for comparing whole failure texts.
std::string shape(std::string text) {
  // Replaces timings, body sizes and the trailing trace id and logs path with fixed markers; the
  // trace pattern is anchored to the end of the text.
  text = std::regex_replace(text, std::regex("elapsedMs=[0-9]+"), "elapsedMs=N");
  text = std::regex_replace(text, std::regex("bodyBytes=[0-9]+"), "bodyBytes=N");
  text = std::regex_replace(text, std::regex("traceId=zendur-h2-[0-9]+-[0-9]+-[0-9]+ logs=[^ ]+brimova-zendur-debug/zendur-h2-[0-9-]+$"),
                            "TRACE");
  return text;
}

TEST(ModelingChat, TheBodyGoesToTheSessionsGatewayWithItsCredentialsAndATrace) {
  ChatFixture f;
  auto reply = f.chat(chat_body());
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(*reply, test::ModelGateway::chat_document());

  // Only the one request on the chat route counts; other routes used by sign-in are ignored.
  const auto requests = f.gateway.requests(std::string(kRoute));
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  json expected = chat_body();
  expected["stream"] = false;
  EXPECT_EQ(json::parse(sent.body), expected);
  // The test expects JSON accepted, no compression, a Bearer token, a DPoP proof and no user-agent
  // header.
  EXPECT_EQ(sent.header("accept"), "application/json");
  EXPECT_EQ(sent.header("accept-encoding"), "identity");
  EXPECT_TRUE(sent.header("authorization")->starts_with("Bearer "));
  EXPECT_TRUE(sent.header("DPoP").has_value());
  EXPECT_FALSE(sent.header("user-agent").has_value());

  const fs::path folder = f.only_trace_folder();
  // The trace id header ties the request to its dump folder, whose name is that id.
  EXPECT_EQ(sent.header("X-Zendur-Trace-Id"), folder.filename().string());
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"request-redacted.json", "response-body.txt",
                                                        "response-headers.json", "summary.json"}));
  const json request_dump = json::parse(read_bytes(folder / "request-redacted.json"));
  // bodyBytes is the compact size of the body actually sent, that is with stream set to false.
  EXPECT_EQ(request_dump, (json{{"traceId", folder.filename().string()},
                                {"transport", kChatTransportLabel},
                                {"endpoint", "/v1/chat/completions"},
                                {"bodyBytes", json_compact(expected).size()},
                                {"request", expected}}));
  EXPECT_EQ(read_bytes(folder / "response-body.txt"), json_compact(test::ModelGateway::chat_document()));
  const json summary = json::parse(read_bytes(folder / "summary.json"));
  EXPECT_EQ(summary["status"], 200);
  EXPECT_EQ(summary["httpVersion"], "HTTP/1.1");
  // responseBytes equals the size of the dumped body, which is the gateway's document in compact
  // form.
  EXPECT_EQ(summary["responseBytes"], read_bytes(folder / "response-body.txt").size());
  EXPECT_EQ(summary["headers"]["content-type"], "application/json");
  // Pretty, sorted, without a final newline.
  EXPECT_EQ(read_bytes(folder / "summary.json"), json_pretty(summary));
  EXPECT_FALSE(read_bytes(folder / "summary.json").ends_with("\n"));
}

// The model is checked before the messages: null, an empty object, a non-string model (even with
// messages present) and a blank model give the model text; an empty array, an object or no
// messages give the messages text. Nothing is sent and the debug root is never created.
TEST(ModelingChat, TheBodyIsCheckedBeforeAnythingIsSentOrDumped) {
  ChatFixture f;
  json blank_model = chat_body();
  blank_model["model"] = "  ";
  json no_messages = chat_body();
  no_messages["messages"] = json::array();
  json messages_object = chat_body();
  messages_object["messages"] = json::object();
  const std::pair<json, std::string> cases[] = {
      {json(nullptr), "AI建模模型不能为空"},
      {json::object(), "AI建模模型不能为空"},
      {json{{"model", 5}, {"messages", json::array({1})}}, "AI建模模型不能为空"},
      {blank_model, "AI建模模型不能为空"},
      {no_messages, "AI建模消息不能为空"},
      {messages_object, "AI建模消息不能为空"},
      {json{{"model", "m"}}, "AI建模消息不能为空"},
  };
  for (const auto& [body, text] : cases) EXPECT_EQ(f.chat(body), std::unexpected(text)) << body;
  EXPECT_TRUE(f.gateway.requests(std::string(kRoute)).empty());
  EXPECT_FALSE(fs::exists(f.debug_root()));
}

// Trailing slashes on the session's address are tolerated. Non-HTTP schemes, unparseable
// addresses, a host outside the session's service and a token containing CR LF are each refused
// with their own text before anything is sent.
TEST(ModelingChat, TheGatewayAddressComesFromTheSession) {
  ChatFixture f;
  f.set_gateway(f.gateway.base_url() + "///");
  ASSERT_TRUE(f.chat(chat_body()).has_value());
  EXPECT_EQ(f.gateway.requests(std::string(kRoute)).size(), 1u);

  f.set_gateway("ftp://127.0.0.1/gateway/newapi");
  EXPECT_EQ(f.chat(chat_body()), std::unexpected(std::string("NewAPI 地址只允许 http/https")));
  f.set_gateway("not an address");
  auto invalid = f.chat(chat_body());
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(invalid.error().starts_with("NewAPI 地址无效: ")) << invalid.error();
  // An address outside the session's service never gets the credentials.
  f.set_gateway("http://127.0.0.2:9/gateway/newapi");
  EXPECT_EQ(f.chat(chat_body()), std::unexpected(std::string("拒绝向非会话服务地址发送凭据")));
  f.set_gateway(f.gateway.base_url(), "token\r\nX-Injected: 1");
  EXPECT_EQ(f.chat(chat_body()), std::unexpected(std::string("AI建模请求凭据包含非法换行")));
}

// A JSON reply flagged as unsuccessful or with an error status gives the gateway's message, or a
// generic status text when it has none; a reply that is not JSON reports its headers and a body
// preview, and no summary.json is written.
TEST(ModelingChat, EveryKindOfFailedReplyHasItsText) {
  struct Case {
    Reply reply;
    std::string text;  // after shape()
    std::vector<std::string> files;
  };
  const std::vector<std::string> all = {"request-redacted.json", "response-body.txt", "response-headers.json",
                                        "summary.json"};
  const std::vector<std::string> no_summary = {"request-redacted.json", "response-body.txt", "response-headers.json"};
  const Case cases[] = {
      {test::json_reply(200, {{"success", false}, {"message", "额度不足"}}),
       "额度不足；endpoint=/v1/chat/completions status=200 OK version=HTTP/1.1 elapsedMs=N TRACE", all},
      {test::json_reply(502, {{"note", "upstream"}}),
       "NewAPI请求失败: 502 Bad Gateway；endpoint=/v1/chat/completions status=502 Bad Gateway version=HTTP/1.1 "
       "elapsedMs=N TRACE",
       all},
      {test::json_reply(500, {{"error", {{"message", "boom"}}}}),
       "boom；endpoint=/v1/chat/completions status=500 Internal Server Error version=HTTP/1.1 elapsedMs=N TRACE", all},
      {Reply{.status = 200, .body = "not json", .content_type = "text/plain"},
       "NewAPI 响应不是可解析 JSON：endpoint=/v1/chat/completions status=200 OK headers={\"content-length\":\"8\","
       "\"content-type\":\"text/plain\"} body_preview=not json parse_error=",
       no_summary},
  };
  for (const auto& c : cases) {
    // A fresh fixture per case keeps one trace folder per call.
    ChatFixture f;
    f.gateway.script(std::string(kRoute), c.reply);
    auto reply = f.chat(chat_body());
    ASSERT_FALSE(reply.has_value());
    const std::string text = shape(reply.error());
    // The parse error detail comes from the JSON library, so only the text's start and end are
    // compared.
    if (c.text.ends_with("parse_error=")) {
      EXPECT_TRUE(text.starts_with(c.text)) << text;
      EXPECT_TRUE(text.ends_with("；version=HTTP/1.1 elapsedMs=N TRACE")) << text;
    } else {
      EXPECT_EQ(text, c.text);
    }
    const fs::path folder = f.only_trace_folder();
    EXPECT_EQ(names_in(folder), c.files) << c.text;
    EXPECT_EQ(read_bytes(folder / "response-body.txt"), c.reply.body);
    // The unshaped text must end with the exact trace id and the absolute path of its folder.
    EXPECT_TRUE(reply.error().ends_with("traceId=" + folder.filename().string() + " logs=" + folder.string()));
  }
}

TEST(ModelingChat, ASendThatFailsIsDescribedWithItsFlags) {
  ChatFixture f;
  f.gateway.script(std::string(kRoute), Reply{.body = "{}", .delay = 5s});
  // Connect timeout 30s but total limit 300ms, so the 5s delayed reply ends in a timeout flagged
  // as having sent its request and received no body.
  auto reply = f.chat(chat_body(), ChatLimits{30s, 300ms});
  ASSERT_FALSE(reply.has_value());
  const std::string text = shape(reply.error());
  EXPECT_TRUE(text.starts_with("NewAPI HTTP/2请求失败：bodyBytes=N elapsedMs=N timeout=true connect=false request=true "
                               "body=false detail=Transport("))
      << text;
  EXPECT_TRUE(text.ends_with(")；TRACE")) << text;
  const fs::path folder = f.only_trace_folder();
  // No response arrived, so only the request dump and the summary exist.
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"request-redacted.json", "summary.json"}));
  const json summary = json::parse(read_bytes(folder / "summary.json"));
  EXPECT_EQ(summary["timeout"], true);
  EXPECT_EQ(summary["connect"], false);
  EXPECT_EQ(summary["body"], false);
  EXPECT_TRUE(summary["detail"].get<std::string>().starts_with("Transport("));
  json sent = chat_body();
  sent["stream"] = false;
  EXPECT_EQ(summary["bodyBytes"], json_compact(sent).size());
}

TEST(ModelingChat, ABodyCutOffMidwayIsAReadFailure) {
  ChatFixture f;
  // The stream announces 1000 bytes and drops after 100: status and headers are dumped, while the
  // body and summary are not.
  f.gateway.script(std::string(kRoute),
                   Reply{.content_type = "application/json", .stream = Stream{.size = 1000, .drop_after = 100}});
  auto reply = f.chat(chat_body());
  ASSERT_FALSE(reply.has_value());
  const std::string text = shape(reply.error());
  EXPECT_TRUE(text.starts_with("NewAPI HTTP/2响应读取失败：status=200 OK version=HTTP/1.1 elapsedMs=N error=")) << text;
  EXPECT_TRUE(text.ends_with("；TRACE")) << text;
  EXPECT_EQ(names_in(f.only_trace_folder()), (std::vector<std::string>{"request-redacted.json", "response-headers.json"}));
}

// The call is held by a 10s reply; waiting until the gateway has seen it makes the reset hit a
// call in flight, which returns SESSION_CANCELLED, and the next call finds no session.
TEST(ModelingChat, TheCallEndsWithTheSession) {
  ChatFixture f;
  f.gateway.script(std::string(kRoute), Reply{.body = "{}", .delay = 10s});
  auto call = std::async(std::launch::async, [&] { return f.chat(chat_body()); });
  ASSERT_TRUE(test::eventually([&] { return f.gateway.requests(std::string(kRoute)).size() == 1; }));
  reset_session_store(f.store);
  EXPECT_EQ(call.get(), std::unexpected(std::string("SESSION_CANCELLED")));
  EXPECT_EQ(f.chat(chat_body()), std::unexpected(std::string("登录会话已失效，请重新登录")));
}

// A long answer keeps the connection silent for minutes: keep-alive probes must be on, or a gateway that
// vanished is noticed only at the total limit.
TEST(ModelingChat, TheConnectionIsProbedWhileTheAnswerIsAwaited) {
  // The chat options use HTTP/2, the given connect timeout, the total as deadline and keep-alive
  // probes every 20s after 20s idle, three of them.
  const HttpOptions options = modeling_chat_http_options({.connect = 3s, .total = 7s});
  EXPECT_EQ(options.version, HttpVersion::Http2);
  EXPECT_EQ(options.connect_timeout, 3s);
  EXPECT_EQ(options.deadline, std::optional<std::chrono::milliseconds>(7s));
  ASSERT_TRUE(options.keep_alive.has_value());
  EXPECT_EQ(options.keep_alive->idle, 20s);
  EXPECT_EQ(options.keep_alive->interval, 20s);
  EXPECT_EQ(options.keep_alive->probes, 3);
}

// The answer is written whole before its first byte is sent: the exchange may be quiet for its whole
// total limit, not only the client's quiet time for transfers with no limit of their own (shortened
// here, a minute in the product).
TEST(ModelingChat, TheAnswerMayBeAwaitedInSilenceLongerThanTheClientsQuietTime) {
  // The chat options set no stall timeout, so the 200ms fallback should not cut the 1s silence;
  // the 20s deadline governs.
  test::TestServer server;
  server.reply("POST", "/late", {.body = "{}", .delay = 1s});
  HttpOptions options = modeling_chat_http_options({.connect = 3s, .total = 20s});
  EXPECT_FALSE(options.stall_timeout.has_value());
  options.fallback_stall_timeout = 200ms;
  auto reply = HttpClient{}.perform({"POST", server.url("/late"), {}, NoBody{}}, options);
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->body, "{}");
}

TEST(ChatTrace, DumpsMaskInlineImagesAndCredentials) {
  // With the 22-character prefix "data:image/png;base64," the URL is exactly 120000 characters
  // long, the count the redaction reports.
  const std::string png(120'000 - 22, 'A');
  json body = {
      {"messages", json::array({json{{"content", json::array({json{{"type", "image_url"},
                                                                   {"image_url", {{"url", "data:image/png;base64," + png}}}}})}}})},
      {"AccessToken", {{"nested", "secret"}}},
      {"AUTHORIZATION", "Bearer x"},
      {"token", "kept"},
      {"url", "https://example.test/a.png"},
      {"other", {{"url", "data:text/plain,hello"}, {"URL", "data:image/png;base64,AAAA"}}},
      {"upper", {{"url", "DATA:IMAGE/PNG;base64,AAAA"}}},
      {"short", {{"url", "data:image/"}, {"list", json::array({json{{"accesstoken", 1}}})}}},
  };
  // Key matching for credentials ignores case and replaces the whole value, even an object, while
  // "token" is kept; only values under a lowercase "url" key starting with lowercase "data:image/"
  // are masked, so other data URLs, an uppercase key or scheme, and https URLs stay.
  json dumped = body;
  redact_debug_json(dumped);
  EXPECT_EQ(dumped["messages"][0]["content"][0]["image_url"]["url"], "<redacted-data-url chars=120000>");
  EXPECT_EQ(dumped["AccessToken"], "<redacted>");
  EXPECT_EQ(dumped["AUTHORIZATION"], "<redacted>");
  EXPECT_EQ(dumped["token"], "kept");
  EXPECT_EQ(dumped["url"], body["url"]);
  EXPECT_EQ(dumped["other"], body["other"]);
  EXPECT_EQ(dumped["upper"], body["upper"]);
  // "data:image/" alone is 11 characters and is still masked; redaction reaches objects inside
  // arrays.
  EXPECT_EQ(dumped["short"]["url"], "<redacted-data-url chars=11>");
  EXPECT_EQ(dumped["short"]["list"][0]["accesstoken"], "<redacted>");
}

TEST(ChatTrace, CallsInOneMillisecondGetFoldersOfTheirOwn) {
  TempHome home;
  const XdgFolders folders = home.folders();
  const WallTime now = std::chrono::system_clock::now();
  // Two traces started at the same instant must differ; the id is "zendur-h2-", the process id, a
  // 13-digit number and a sequence number.
  auto a = start_chat_trace(folders, now);
  auto b = start_chat_trace(folders, now);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->id, b->id);
  EXPECT_NE(a->folder, b->folder);
  EXPECT_TRUE(std::regex_match(a->id, std::regex("zendur-h2-" + std::to_string(::getpid()) + "-[0-9]{13}-[0-9]+")));
  EXPECT_EQ(a->folder.parent_path(), *folders.temporary() / "brimova-zendur-debug");

  FakeFolders broken(home.root() / "fake");
  broken.temporary_error = "not ours";
  // A failure of the temporary folder is reported with its own text appended.
  EXPECT_EQ(start_chat_trace(broken, now), std::unexpected(std::string("创建AI建模调试目录失败: not ours")));
}

}  // namespace
}  // namespace calvisk
