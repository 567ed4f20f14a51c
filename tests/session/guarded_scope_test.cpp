/*
 * Tests for session-bound requests: a gate that attaches the stored bearer token and a signed
 * proof only to URLs on the session's account origin under allowed paths, the proof's shape,
 * account queries, the guarded send and read calls, deadlines, how run_in_session ranks its
 * outcomes, and logout. Most tests use the GuardedTest fixture, which signs a test client in
 * before each test. They then script replies on its loopback account service and check the answer,
 * the stored session, recorded events and the service's counts of accepted and refused proofs.
 * Tests that need a concurrent logout or wait spawn a task on the Runtime and coordinate through
 * atomics or short sleeps.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "session/account_queries.hpp"
#include "session/credential_gate.hpp"
#include "session/guarded_request.hpp"
#include "session/logout.hpp"
#include "session/request_proof.hpp"
#include "session/session_scope.hpp"
#include "session_e2e_support.hpp"

namespace calvisk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::json_reply;
using test::Reply;

// Splits the compact proof at its first two dots and parses the middle segment, base64url-decoded
// without padding, as JSON; for "h.c.s" the claims come from "c".
json proof_claims(const std::string& proof) {
  auto first = proof.find('.');
  auto second = proof.find('.', first + 1);
  return json::parse(*base64url_decode_unpadded(proof.substr(first + 1, second - first - 1)));
}

// The cases show the gate matching the scheme and an effective port, so 443 equals plain https and
// 8443 does not, and matching the host without regard to case. Only paths under /api/client/ and
// /gateway/newapi/ pass; "/api/clientx" fails because the prefix must end at a segment, and raw or
// percent-encoded ".." segments are refused.
TEST(CredentialGate, OriginsAndPaths) {
  ManualClock clock;
  SessionStore store(clock);
  // The base URL is overwritten before storing, so the gate compares every case against a.example.
  SessionState state = test::make_session(store, reset_session_store(store));
  state.account_base_url = "https://a.example";
  ASSERT_TRUE(store_session_state(store, state));
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://a.example:443/api/client/status", true},
      {"https://A.EXAMPLE/gateway/newapi/v1/images/generations?x=1", true},
      {"http://a.example/api/client/status", false},
      {"https://a.example:8443/api/client/status", false},
      {"https://b.example/api/client/status", false},
      {"https://a.example/api/clientx", false},
      {"https://a.example/v1/images", false},
      {"https://a.example/api/client/../../v1/images", false},
      {"https://a.example/api/client/%2e%2e/%2e%2e/admin", false},
      {"data:text/plain,/api/client/", false},
  };
  for (const auto& c : cases) {
    // The method is given in lower case here, yet the claims below expect "GET", so the proof
    // upper-cases it.
    auto request = authorize_session_request(store, HttpClient{}, HttpRequest{"get", c.url, {}, NoBody{}});
    EXPECT_EQ(request.has_value(), c.allowed) << c.url;
    if (!c.allowed) {
      // Every refused case gives the same error text, whatever part of the URL failed.
      EXPECT_EQ(request.error(), "拒绝向非会话服务地址发送凭据") << c.url;
      continue;
    }
    const auto& headers = request->request().headers;
    // Exactly two headers, Authorization first and the proof second, and only the credential
    // header is checked as sensitive.
    ASSERT_EQ(headers.size(), 2u);
    EXPECT_EQ(headers[0].name, "Authorization");
    EXPECT_EQ(headers[0].value, "Bearer " + state.access_token);
    EXPECT_TRUE(headers[0].sensitive);
    json claims = proof_claims(headers[1].value);
    EXPECT_EQ(claims["htm"], "GET");
    // htu is the path alone, so "?x=1" in the second case is dropped from the claim.
    EXPECT_EQ(claims["htu"], Url::parse(c.url)->path());
    // Redirect following is checked as off on every allowed request.
    EXPECT_FALSE(request->options().redirects.follow);
  }
  // With the session ended, the gate fails with the no-session text, the same one
  // current_session_snapshot gives, before any URL check.
  end_session(store, state, false);
  EXPECT_EQ(authorize_session_request(store, HttpClient{}, HttpRequest{"GET", "https://a.example/api/client/status"})
                .error(),
            "登录会话已失效，请重新登录");
}

// Two proofs from one key, method and URL must still differ in jti, and the signature must verify
// over "header.claims" with the key's public key.
TEST(RequestProof, ShapeAndFreshness) {
  auto key = *Ed25519Key::generate();
  auto url = *Url::parse("https://a.example/gateway/newapi/v1/images/generations?q=1#f");
  auto one = *build_dpop_proof(key, "post", url);
  auto two = *build_dpop_proof(key, "post", url);
  auto header = json::parse(*base64url_decode_unpadded(one.substr(0, one.find('.'))));
  EXPECT_EQ(header.dump(), R"({"alg":"EdDSA","typ":"dpop+jwt"})");
  json claims = proof_claims(one);
  EXPECT_EQ(claims["htm"], "POST");
  // Both the query "?q=1" and the fragment "#f" are left out of htu.
  EXPECT_EQ(claims["htu"], "/gateway/newapi/v1/images/generations");
  EXPECT_EQ(claims["jti"].get<std::string>().size(), 22u);
  EXPECT_NE(claims["jti"], proof_claims(two)["jti"]);
  auto last = one.rfind('.');
  EXPECT_TRUE(ed25519_verify(key.public_key(), one.substr(0, last), *base64url_decode_unpadded(one.substr(last + 1))));
}

// Each test starts signed in; a failed sign_in stops the test in SetUp.
class GuardedTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(client.sign_in()); }
  test::SignedInClient client;
};

// The access_token set on a request is ignored and the stored session's token is sent instead; the
// service echoes the query it received back in data.query.
TEST_F(GuardedTest, QueriesSendTheSessionCredentialWithAVerifiedProof) {
  ClientStatusRequest status;
  status.access_token = "page-copy-is-ignored";
  status.user_id = "someone";
  auto answer = client_status(client.store, status);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["data"]["query"], "app_id=brimova-desktop&platform=windows&version=1.0.0&user_id=someone");

  ClientModelsRequest models;
  models.access_token = "x";
  models.user_id = "1024";
  // An empty but present type is sent as "type=", while the reset below makes the request send
  // "type=all".
  models.model_type = "";
  auto listed = client_models(client.store, models);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ((*listed)["data"]["query"], "type=&app_id=brimova-desktop&user_id=1024");
  models.model_type.reset();  // only a missing type takes the default
  auto all = client_models(client.store, models);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ((*all)["data"]["query"], "type=all&app_id=brimova-desktop&user_id=1024");

  auto latency = client_latency(client.store);
  ASSERT_TRUE(latency) << latency.error();
  EXPECT_TRUE((*latency)["data"]["latencyMs"].is_number_float());
  EXPECT_EQ((*latency)["data"].size(), 1u);
  // Four guarded requests were sent (status, two model lists, latency) and the service accepted
  // all four proofs.
  EXPECT_EQ(client.service.proofs_accepted(), 4);
  EXPECT_EQ(client.service.proofs_refused(), 0);
  auto token = current_session_snapshot(client.store)->access_token;
  // No answer passed back to the caller contains the session's access token.
  for (const auto& text : {answer->dump(), listed->dump(), latency->dump()}) {
    EXPECT_EQ(text.find(token), std::string::npos);
  }
}

// An empty message is returned as an empty error, which every error starts with. A missing message
// falls back to a fixed text, and an unparsable body gives the parse-failure prefix.
TEST_F(GuardedTest, QueryFailuresGiveTheirTexts) {
  struct Case {
    const char* path;
    Reply reply;
    std::string status_text;
  };
  const Case cases[] = {
      {"/api/client/status", json_reply(200, {{"success", false}, {"message", ""}}), ""},
      {"/api/client/status", json_reply(200, {{"success", false}}), "账号状态获取失败"},
      {"/api/client/status", Reply{.status = 200, .body = ""}, "账号状态响应解析失败: "},
  };
  ClientStatusRequest status;
  status.access_token = "x";
  status.user_id = "1024";
  for (const auto& c : cases) {
    client.service.script(c.path, c.reply);
    auto answer = client_status(client.store, status);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with(c.status_text)) << answer.error();
  }
  client.service.script("/api/client/status", Reply{.status = 200, .body = ""});
  // The latency query reports an empty body and an HTML 503 page with their own texts, each naming
  // the HTTP status.
  EXPECT_EQ(client_latency(client.store).error(), "延时检测响应为空（HTTP 200）");
  client.service.script("/api/client/status", test::html_error(503));
  EXPECT_EQ(client_latency(client.store).error(), "服务端暂不可用（HTTP 503），请检查服务端容器和反向代理");
  // An oversized reply read whole fails with the read text and the cause.
  client.service.script("/api/client/status", Reply{.stream = test::Stream{.size = (4u << 20) + 1}});
  auto big = client_status(client.store, status);
  EXPECT_TRUE(big.error().starts_with("账号状态响应解析失败: ")) << big.error();
}

// A 403 carrying ACCOUNT_DISABLED removes the session, turns the query's answer into
// SESSION_CANCELLED and sends exactly one "expired" event.
TEST_F(GuardedTest, SessionEndingReplyEndsTheSessionAndTheAnswerIsCancelled) {
  client.service.script("/api/client/status", json_reply(403, {{"success", false}, {"code", "ACCOUNT_DISABLED"}}));
  ClientStatusRequest status;
  status.access_token = "x";
  status.user_id = "1024";
  EXPECT_EQ(client_status(client.store, status).error(), "SESSION_CANCELLED");
  EXPECT_EQ(current_session_snapshot(client.store).error(), "登录会话已失效，请重新登录");
  auto payloads = client.events.payloads();
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0]["status"], "expired");
}

// At 65,535 bytes the body is inspected, so ACCOUNT_DISABLED ends the session; at 65,536 it is
// not, and the session stays.
TEST_F(GuardedTest, OnlyShortBodiesAreInspectedForSessionCodes) {
  for (std::size_t size : {65'535u, 65'536u}) {
    // Signs in again only when the previous round ended the session.
    ASSERT_TRUE(current_session_snapshot(client.store) || client.sign_in());
    std::string body = R"({"code":"ACCOUNT_DISABLED","pad":")";
    // Pads so the body is exactly size bytes: prefix, then size minus prefix minus 2 'p's, then
    // the two closing characters.
    body += std::string(size - body.size() - 2, 'p') + "\"}";
    client.service.script("/gateway/newapi/echo", Reply{.status = 403, .body = body});
    auto request = authorize_session_request(client.store, HttpClient{},
                                             HttpRequest{"GET", client.service.url("/gateway/newapi/echo")});
    ASSERT_TRUE(request);
    auto response = send_with_session_guard(std::move(*request));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status(), 403);
    auto read = read_body_with_session_guard(std::move(*response));
    ASSERT_TRUE(read) << read.error().debug();
    EXPECT_EQ(read->size(), size);
    // The snapshot survives only for the 65,536-byte body.
    EXPECT_EQ(current_session_snapshot(client.store).has_value(), size == 65'536u) << size;
  }
}

// Reads a 200,000-byte stream in 4,096-byte pieces until the chunk call gives an empty optional,
// then checks that a further call still gives one.
TEST_F(GuardedTest, ChunksEndOnceAndDecodeErrorsCarryTheReaderText) {
  client.service.script("/gateway/newapi/echo", Reply{.stream = test::Stream{.size = 200'000, .piece = 4096}});
  auto request = authorize_session_request(client.store, HttpClient{},
                                           HttpRequest{"GET", client.service.url("/gateway/newapi/echo")});
  auto response = send_with_session_guard(std::move(*request));
  ASSERT_TRUE(response);
  std::size_t total = 0;
  for (;;) {
    auto chunk = read_chunk_with_session_guard(*response);
    ASSERT_TRUE(chunk);
    if (!*chunk) break;
    total += (*chunk)->size();
  }
  EXPECT_EQ(total, 200'000u);
  EXPECT_EQ(read_chunk_with_session_guard(*response).value(), std::nullopt);

  client.service.script("/gateway/newapi/echo", Reply{.status = 500, .body = ""});
  auto again = send_with_session_guard(*authorize_session_request(
      client.store, HttpClient{}, HttpRequest{"GET", client.service.url("/gateway/newapi/echo")}));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status(), 500);
  auto text = read_text_with_session_guard(std::move(*again));
  ASSERT_FALSE(text);
  // An empty 500 body read as text fails with the Decode kind, whose debug text wraps the reader's
  // message.
  EXPECT_EQ(text.error().kind, GuardedRequestError::Kind::Decode);
  EXPECT_FALSE(text.error().display().empty());
  EXPECT_TRUE(text.error().debug().starts_with("Decode(\"")) << text.error().debug();
  EXPECT_EQ(GuardedRequestError::session().display(), "SESSION_CANCELLED");
  EXPECT_EQ(GuardedRequestError::session().debug(), "Session");
  using namespace std::string_literals;
  EXPECT_EQ(GuardedRequestError::from_decode("a\"b\\c\n\t\0\x01\x7f中"s).debug(),
            R"(Decode("a\"b\\c\n\t\0\u{1}\u{7f}中"))");
  EXPECT_EQ(GuardedRequestError::from_decode("bad").display(), "bad");
}

// The client's quiet time (shortened here) is for transfers with no limit of their own: a send under an
// exchange deadline tells the client it has one, so a host may think longer than the quiet time, and a
// quiet one ends on the exchange's own deadline, which says it passed.
TEST_F(GuardedTest, ASendUnderAnExchangeDeadlineIsNotCutByTheClientsQuietTime) {
  const std::string path = "/gateway/newapi/echo";
  const Reply late{.body = "late", .delay = 700ms};
  // The client's quiet time is 200ms, so the 700ms reply stalls any send that runs without a
  // deadline.
  const HttpOptions options{.fallback_stall_timeout = 200ms};
  auto send = [&](const Reply& reply) {
    client.service.script(path, reply);
    return send_with_session_guard(*authorize_session_request(
        client.store, HttpClient{}, HttpRequest{"GET", client.service.url(path)}, options));
  };
  // Each ExchangeDeadline below is bound to this task's context and scoped to its own block, so it
  // governs only the send inside that block.
  AmbientTask task;
  {
    auto unlimited = send(late);
    ASSERT_FALSE(unlimited);
    EXPECT_EQ(unlimited.error().debug(), "Transport(Stalled: the transfer stalled)");
  }
  {
    const ExchangeDeadline deadline(task.context(), system_clocks(), system_clocks().monotonic_now() + 20s);
    auto answered = send(late);
    ASSERT_TRUE(answered) << answered.error().debug();
    auto body = read_body_with_session_guard(std::move(*answered));
    ASSERT_TRUE(body) << body.error().debug();
    EXPECT_EQ(*body, "late");
  }
  {
    const ExchangeDeadline deadline(task.context(), system_clocks(), system_clocks().monotonic_now() + 600ms);
    // Under a 600ms exchange deadline a reply delayed by 60s ends on that deadline, and the
    // deadline object reports that it passed.
    auto quiet = send(Reply{.body = "never", .delay = 60s});
    ASSERT_FALSE(quiet);
    EXPECT_EQ(quiet.error().debug(), "Transport(DeadlineExceeded: the deadline passed)");
    EXPECT_TRUE(deadline.passed());
  }
  {
    // A request's own shorter deadline stands: the exchange's time left never replaces it.
    const ExchangeDeadline deadline(task.context(), system_clocks(), system_clocks().monotonic_now() + 20s);
    client.service.script(path, Reply{.body = "never", .delay = 60s});
    auto own = send_with_session_guard(*authorize_session_request(
        client.store, HttpClient{}, HttpRequest{"GET", client.service.url(path)}, HttpOptions{.deadline = 300ms}));
    ASSERT_FALSE(own);
    EXPECT_EQ(own.error().debug(), "Transport(DeadlineExceeded: the deadline passed)");
    // The request's own 300ms deadline fired, not the 20s exchange deadline, which has not passed.
    EXPECT_FALSE(deadline.passed());
  }
}

TEST_F(GuardedTest, LogoutDuringAGuardedSendAbandonsTheExchange) {
  // The gateway holds the request without answering; the connection must be closed by the client.
  client.service.script("/gateway/newapi/echo", Reply{.stream = test::Stream::endless(1, 50ms)});
  client.service.script("/api/client/sessions/logout", json_reply(200, {{"success", true}}));
  std::atomic<bool> started{false};
  auto task = Runtime::instance().spawn([&]() -> std::expected<nlohmann::json, std::string> {
    return run_in_session(client.store, [&]() -> std::expected<nlohmann::json, std::string> {
      auto request = authorize_session_request(client.store, HttpClient{},
                                               HttpRequest{"GET", client.service.url("/gateway/newapi/echo")});
      if (!request) return std::unexpected(request.error());
      auto response = send_with_session_guard(std::move(*request));
      if (!response) return std::unexpected("send: " + response.error().display());
      // Set only once the send has returned a response, so the logout below happens while the body
      // is being read.
      started = true;
      auto body = read_body_with_session_guard(std::move(*response));
      if (!body) return std::unexpected("read: " + body.error().display());
      return nlohmann::json(*body);
    });
  });
  while (!started) std::this_thread::sleep_for(5ms);
  auto logout = client_logout(client.store);
  ASSERT_TRUE(logout);
  // The service accepted the logout, so the released flag is true.
  EXPECT_EQ(logout->dump(), R"({"data":{"released":true},"success":true})");
  auto answer = task.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "SESSION_CANCELLED");
  // The client, not the service, must close the connection, and one hangup is expected within 5s.
  EXPECT_TRUE(client.service.server().wait_for_hangups(1, 5s));
  EXPECT_TRUE(client.events.payloads().empty());  // a logout sends no "expired"
}

// Four outcomes are checked in turn: invalidation before the body, invalidation right after a
// successful body, the body's own error, and invalidation during a wait.
TEST_F(GuardedTest, ScopePrecedence) {
  // Invalidated before the body: the body never runs.
  {
    auto snapshot = *current_session_snapshot(client.store);
    bool ran = false;
    auto ctx = TaskContext::create();
    CurrentTaskScope in_task(ctx.get());
    // The scope is entered for the old snapshot before the store is reset, so run_in_session sees
    // a scope whose session is gone.
    SessionScope outer(*ctx, snapshot);
    reset_session_store(client.store);
    auto answer = run_in_session(client.store, [&] {
      ran = true;
      return std::expected<nlohmann::json, std::string>(1);
    });
    EXPECT_FALSE(ran);
    EXPECT_EQ(answer.error(), "登录会话已失效，请重新登录");
  }
  ASSERT_TRUE(client.sign_in());
  // Invalidated just after a body that succeeded: the completion check discards its value.
  auto late = run_in_session(client.store, [&] {
    // Resetting from inside the body makes the completion check discard the successful value.
    reset_session_store(client.store);
    return std::expected<nlohmann::json, std::string>(json{{"accepted", true}});
  });
  EXPECT_EQ(late.error(), "SESSION_CANCELLED");
  ASSERT_TRUE(client.sign_in());
  // A body's own error while the session stays current is the answer unchanged.
  auto own = run_in_session(client.store, [] { return std::expected<nlohmann::json, std::string>(std::unexpected("自己的错误")); });
  EXPECT_EQ(own.error(), "自己的错误");
  // During a body that waits: the watcher stops the wait and the answer is SESSION_CANCELLED.
  auto waiting = Runtime::instance().spawn([&] {
    return run_in_session(client.store, [&]() -> std::expected<nlohmann::json, std::string> {
      sleep_for(*TaskContext::current(), 30s);
      return std::unexpected("woke");
    });
  });
  // Gives the spawned task time to enter its 30s wait; signing in again then replaces the session,
  // and the watcher cancels the wait.
  std::this_thread::sleep_for(150ms);
  ASSERT_TRUE(client.sign_in());
  EXPECT_EQ(waiting.join().error(), "SESSION_CANCELLED");
}

// The 10s lease runs out at completion because the clock moves 11s inside the body. The answer is
// SESSION_EXPIRED rather than SESSION_CANCELLED, with one "expired" event.
TEST(ScopeLease, ExpiredAtCompletionGivesExpired) {
  ManualClock clock;
  SessionStore store(clock);
  test::RecordedEvents events;
  store.set_event_sink(events.sink());
  test::sign_in_by_hand(store, "s-1", 10s);
  auto answer = run_in_session(store, [&] {
    clock.advance(11s);  // the lease runs out while the body works without waiting
    return std::expected<nlohmann::json, std::string>(1);
  });
  EXPECT_EQ(answer.error(), "SESSION_EXPIRED");
  ASSERT_EQ(events.payloads().size(), 1u);
  EXPECT_EQ(events.payloads()[0]["status"], "expired");
}

TEST(ScopeLease, AWatcherThatFiresWhileTheBodyWaitsGivesCancelled) {
  // The body waits where only the runner's watcher can stop it; what ends the session decides nothing:
  // once the watcher has fired, the answer is "SESSION_CANCELLED".
  struct Case {
    const char* name;
    bool lease_runs_out;  // else the store's lock breaks
    std::size_t expired_events;
  };
  // A lease that runs out sends one "expired" event, while a broken store lock sends none, yet
  // both give SESSION_CANCELLED.
  for (const Case& c : {Case{"lease runs out", true, 1}, Case{"store breaks", false, 0}}) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    SessionStore store(clock);
    test::RecordedEvents events;
    store.set_event_sink(events.sink());
    test::sign_in_by_hand(store, "s-1", 10s);
    std::atomic<bool> waiting{false};
    std::thread ender([&] {
      while (!waiting) std::this_thread::sleep_for(2ms);
      std::this_thread::sleep_for(50ms);
      if (c.lease_runs_out) {
        clock.advance(11s);
      } else {
        store.record().break_for_test();
      }
    });
    const auto started = std::chrono::steady_clock::now();
    auto answer = run_in_session(store, [&]() -> std::expected<nlohmann::json, std::string> {
      waiting = true;
      sleep_for(*TaskContext::current(), 3s);
      return std::unexpected("the body finished its wait");
    });
    ender.join();
    EXPECT_EQ(answer.error(), "SESSION_CANCELLED");
    // The 3s wait must have been cut short, so the whole call takes under 2s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "the body's wait was not cut short";
    EXPECT_EQ(events.payloads().size(), c.expired_events);
  }
}

// The client is not signed in yet, so logout reports released false and sends no request to the
// service.
TEST(Logout, WithoutSessionAndWithRefusals) {
  test::SignedInClient client;
  EXPECT_EQ(client_logout(client.store)->dump(), R"({"data":{"released":false},"success":true})");
  EXPECT_TRUE(client.service.requests("/api/client/sessions/logout").empty());
  // A 401 or 500 from the service still gives success with released false and removes the local
  // session.
  for (int status : {401, 500}) {
    ASSERT_TRUE(client.sign_in());
    client.service.script("/api/client/sessions/logout", json_reply(status, {{"success", false}}));
    EXPECT_EQ(client_logout(client.store)->dump(), R"({"data":{"released":false},"success":true})");
    EXPECT_EQ(current_session_snapshot(client.store).error(), "登录会话已失效，请重新登录");
  }
  ASSERT_TRUE(client.sign_in());
  Reply slow = json_reply(200, {{"success", true}});
  // With the service's logout answer held for 3s, logout_and_exit still passes exit code 0 to its
  // callback and leaves no session.
  slow.delay = 3s;
  client.service.script("/api/client/sessions/logout", slow);
  int exit_code = -1;
  logout_and_exit(client.store, [&](int code) { exit_code = code; });
  EXPECT_EQ(exit_code, 0);
  EXPECT_EQ(current_session_snapshot(client.store).error(), "登录会话已失效，请重新登录");
  // No step of a logout sends an "expired" event.
  EXPECT_TRUE(client.events.payloads().empty());
}

}  // namespace
}  // namespace calvisk
