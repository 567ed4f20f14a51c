/*
 * Exercises the session heartbeat from its pure decision helpers up to whole rounds against a
 * loopback account service. Retry-After parsing and the limit and wait helpers bound each attempt
 * and each pause. The watchdog tick starts rounds on a 60 s cadence and on wall-clock gaps, but
 * not while one is in flight. Rounds renew token and lease, give up after four attempts, and end
 * the session at the fifth failed round, a run-out lease or an ending code. ManualClock tests see
 * waits as clock movement, while the logout, attempt-limit and loop tests run on real time with
 * bounds; account forms and update-manifest storage close the file.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "session/account_forms.hpp"
#include "session/heartbeat.hpp"
#include "session/logout.hpp"
#include "session/request_proof.hpp"
#include "session/session_watchdog.hpp"
#include "session/update_manifest.hpp"
#include "session_e2e_support.hpp"

namespace calvisk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::json_reply;
using test::Reply;

// parse_retry_after takes a header value and the current wall time and yields a delay. A plain
// count of seconds, with an optional leading '+', is taken as it stands; a '-' sign, a leading
// blank, a suffix or a control byte gives nullopt. An HTTP date yields its distance from now: nine
// seconds ahead gives 9 s and exactly now gives 0 s. Any date already past, by one second or by
// centuries, gives nullopt rather than zero.
TEST(RetryAfter, Table) {
  // 2015-10-21T07:28:00Z
  const WallTime now = WallTime{} + std::chrono::seconds(1445412480);
  struct Case {
    std::optional<std::string_view> value;
    std::optional<std::chrono::seconds> delay;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"3", 3s},
      {"0", 0s},
      {"+5", 5s},
      {"120", 120s},
      {"-1", std::nullopt},
      {" 3", std::nullopt},
      {"3s", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:09 GMT", 9s},
      {"Wed, 21 Oct 2015 07:27:00 GMT", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 0s},
      {"Wed, 21 Oct 2015 07:27:59 GMT", std::nullopt},
      {"3\x01", std::nullopt},
      {"Fri, 01 Jan 1700 00:00:00 GMT", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_retry_after(c.value, now);
    // The expected seconds are widened to nanoseconds, the unit the parser reports; the streamed
    // value names the failing case.
    EXPECT_EQ(got, c.delay ? std::optional<std::chrono::nanoseconds>(*c.delay) : std::nullopt)
        << (c.value ? *c.value : "(none)");
  }
}

TEST(RetryAfter, AFarDateIsTheLongestWait) {
  const WallTime now = WallTime{} + std::chrono::seconds(1445412480);
  // A date near the end of the four-digit years lies further off than nanoseconds can count, so
  // the parser saturates to nanoseconds::max instead of overflowing. Such a wait never fits a
  // budget, so heartbeat_wait_after gives nullopt and the round does not wait.
  EXPECT_EQ(parse_retry_after("Fri, 31 Dec 9999 23:59:59 GMT", now), std::chrono::nanoseconds::max());
  EXPECT_EQ(heartbeat_wait_after(HeartbeatPolicy{}, 0, std::chrono::nanoseconds::max(), 54s, 300s), std::nullopt);
}

// The limit for one attempt is the smallest of the policy's attempt cap (10 s by default), the
// budget left and the lease left, clamped at zero: 54 s and 300 s give 10 s, 4 s of budget gives 4
// s, 3 s of lease gives 3 s, and a negative budget gives 0 s. The wait after attempt n is the
// default backoff of 2, 4 and 8 s for n = 0, 1, 2, with none after the fourth attempt. A
// Retry-After value replaces the backoff, and a wait that does not fit the budget or lease left
// gives nullopt.
TEST(HeartbeatDecisions, LimitsAndWaits) {
  HeartbeatPolicy policy;
  EXPECT_EQ(heartbeat_attempt_limit(policy, 54s, 300s), 10s);
  EXPECT_EQ(heartbeat_attempt_limit(policy, 4s, 300s), 4s);
  EXPECT_EQ(heartbeat_attempt_limit(policy, 54s, 3s), 3s);
  EXPECT_EQ(heartbeat_attempt_limit(policy, -1s, 300s), 0s);
  EXPECT_EQ(heartbeat_wait_after(policy, 0, std::nullopt, 44s, 300s), 2s);
  EXPECT_EQ(heartbeat_wait_after(policy, 1, std::nullopt, 30s, 300s), 4s);
  EXPECT_EQ(heartbeat_wait_after(policy, 2, std::nullopt, 20s, 300s), 8s);
  EXPECT_EQ(heartbeat_wait_after(policy, 3, std::nullopt, 20s, 300s), std::nullopt);  // no wait after the fourth
  EXPECT_EQ(heartbeat_wait_after(policy, 0, 3s, 44s, 300s), 3s);
  EXPECT_EQ(heartbeat_wait_after(policy, 0, 0s, 44s, 300s), 0s);
  EXPECT_EQ(heartbeat_wait_after(policy, 0, 120s, 44s, 300s), std::nullopt);  // past the budget
  // With 2 s of lease left even the 2 s backoff is refused, so a wait must end before the lease
  // does.
  EXPECT_EQ(heartbeat_wait_after(policy, 0, std::nullopt, 44s, 2s), std::nullopt);  // past the lease
}

// One manual clock with a store built on it, so ticks see only the time the test moves.
class WatchdogTest : public ::testing::Test {
 protected:
  ManualClock clock;
  SessionStore store{clock};
};

// Ticks come every 250 ms, as in the loop below. The first tick after sign-in starts a round
// because the heartbeat is due at sign-in. The 480 further ticks span 120 s and start two more
// rounds, so the cadence is one round per 60 s.
TEST_F(WatchdogTest, CadenceFromSignIn) {
  // previous goes to every tick and holds the wall time the gap rule compares against, so one
  // variable serves the whole test.
  WallTime previous = clock.system_now();
  EXPECT_FALSE(session_watchdog_tick(store, previous));  // nothing stored
  test::sign_in_by_hand(store);
  clock.advance(250ms);
  EXPECT_TRUE(session_watchdog_tick(store, previous));  // first round at the first tick
  int rounds = 0;
  for (int tick = 0; tick < 240 * 2; ++tick) {  // two minutes of ticks
    clock.advance(250ms);
    rounds += session_watchdog_tick(store, previous) ? 1 : 0;
  }
  EXPECT_EQ(rounds, 2);
}

// Lowering next_heartbeat_due by four periods stands for ticks that never ran. One tick then
// starts a single round and the next starts none, so a lagging due time is reset rather than
// worked off one period per tick.
TEST_F(WatchdogTest, FarBehindStartsOneRound) {
  WallTime previous = clock.system_now();
  SessionState state = test::sign_in_by_hand(store, "s-1", 600s);
  clock.advance(1s);
  ASSERT_TRUE(session_watchdog_tick(store, previous));
  // Several periods pass without a tick (the due time lags); the wall clock moves little per tick.
  for (int i = 0; i < 4; ++i) {
    auto guard = store.record().lock();
    (**guard)->next_heartbeat_due -= 60s;
  }
  clock.advance(250ms);
  EXPECT_TRUE(session_watchdog_tick(store, previous));
  clock.advance(250ms);
  EXPECT_FALSE(session_watchdog_tick(store, previous));
}

// jump_wall moves only the wall clock, which keeps these steps apart from the 60 s cadence. A
// forward gap of exactly 5 s starts nothing, 10 s counts as a resume and starts a round, and a
// backward jump starts nothing by itself. The round started by the gap resets the cadence: the
// next one comes 240 ticks, 60 s, later.
TEST_F(WatchdogTest, WallClockGapRule) {
  WallTime previous = clock.system_now();
  test::sign_in_by_hand(store, "s-1", 600s);
  clock.advance(250ms);
  ASSERT_TRUE(session_watchdog_tick(store, previous));
  clock.jump_wall(5s);  // exactly 5 s (plus nothing): no round
  EXPECT_FALSE(session_watchdog_tick(store, previous));
  clock.jump_wall(10s);  // a resume from sleep
  EXPECT_TRUE(session_watchdog_tick(store, previous));
  clock.jump_wall(-30s);  // backwards: no round by itself
  EXPECT_FALSE(session_watchdog_tick(store, previous));
  int first_round_tick = -1;
  for (int tick = 1; tick <= 240 && first_round_tick < 0; ++tick) {
    clock.advance(250ms);
    if (session_watchdog_tick(store, previous)) first_round_tick = tick;
  }
  EXPECT_EQ(first_round_tick, 240);  // 60 s after the gap round
}

// A due round is not started while the in-flight flag is set, and the skipped tick does not use it
// up: once the flag is cleared, the next tick starts the round with no time passed. The flag set
// on the returned state is the one the tick reads.
TEST_F(WatchdogTest, InFlightRoundIsSkipped) {
  WallTime previous = clock.system_now();
  SessionState state = test::sign_in_by_hand(store);
  state.heartbeat_in_flight->store(true);
  clock.advance(250ms);
  EXPECT_FALSE(session_watchdog_tick(store, previous));
  state.heartbeat_in_flight->store(false);
  EXPECT_TRUE(session_watchdog_tick(store, previous));
}

// Rounds against the account service, with waits on the manual clock.
class HeartbeatRoundTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(client.sign_in()); }
  // Collects the status field of each recorded event, in order.
  std::vector<json> statuses() {
    std::vector<json> out;
    for (auto& p : client.events.payloads()) out.push_back(p["status"]);
    return out;
  }
  ManualClock clock;
  test::SignedInClient client{clock};
};

// After 100 s a heartbeat succeeds with the service's reply, swaps in a new access token and a
// later lease deadline, and emits one connected event. A proofs_refused of zero shows that the
// proof was not turned down.
TEST_F(HeartbeatRoundTest, RenewalReplacesTokenAndLease) {
  auto before = *current_session_snapshot(client.store);
  clock.advance(100s);
  auto answer = client_heartbeat(client.store);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(),
            R"({"data":{"maxConcurrentDevices":3,"onlineDevices":1,"sessionId":"sess-1","status":"connected"},"success":true})");
  auto after = *current_session_snapshot(client.store);
  EXPECT_NE(after.access_token, before.access_token);
  EXPECT_GT(after.lease_deadline, before.lease_deadline);
  EXPECT_EQ(statuses(), std::vector<json>{"connected"});
  EXPECT_EQ(client.service.proofs_refused(), 0);
}

// Each round meets four scripted server errors: waits of 2, 4 and 8 s pass on the manual clock,
// then the round fails with the fixed network text. Each failed attempt emits a reconnecting event
// whose failures field holds the rounds failed before it, so events 0 to 3 carry 0 and events 16
// to 19 carry 4. The fifth failed round ends the session with one expired event, 21 events in all.
TEST_F(HeartbeatRoundTest, FourFailuresFailTheRoundAndFiveRoundsEndTheSession) {
  for (int round = 1; round <= 5; ++round) {
    client.service.script("/api/client/sessions/heartbeat", test::html_error(500), 4);
    auto start = clock.monotonic_now();
    auto answer = client_heartbeat(client.store);
    EXPECT_EQ(answer.error(), "SESSION_NETWORK:心跳本轮续租失败");
    EXPECT_EQ(clock.monotonic_now() - start, 14s) << round;  // 2 + 4 + 8 s of waits
  }
  // With the session ended, the snapshot gives the store's text for a missing session.
  EXPECT_EQ(current_session_snapshot(client.store).error(), "登录会话已失效，请重新登录");
  auto payloads = client.events.payloads();
  ASSERT_EQ(payloads.size(), 21u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(payloads[i]["status"], "reconnecting");
    EXPECT_EQ(payloads[i]["failures"], i / 4);
  }
  EXPECT_EQ(payloads[20]["status"], "expired");
}

// One 429 reply with the given Retry-After comes before replies that renew. A valid value replaces
// the backoff as the wait, and '-1' is not valid, so the 2 s backoff applies. 120 s does not fit
// the round budget, so the round fails at once without waiting. The cases run in order on one
// session, and after the failing case the client signs in again.
TEST_F(HeartbeatRoundTest, RetryAfterReplacesTheBackoff) {
  struct Case {
    const char* header;
    std::chrono::seconds waited;
    bool renewed;
  };
  const Case cases[] = {{"3", 3s, true}, {"0", 0s, true}, {"+5", 5s, true}, {"-1", 2s, true}, {"120", 0s, false}};
  for (const auto& c : cases) {
    Reply busy = json_reply(429, {{"success", false}});
    busy.headers = {{"Retry-After", c.header}};
    client.service.script("/api/client/sessions/heartbeat", busy);
    auto start = clock.monotonic_now();
    auto answer = client_heartbeat(client.store);
    EXPECT_EQ(answer.has_value(), c.renewed) << c.header;
    EXPECT_EQ(clock.monotonic_now() - start, c.waited) << c.header;
    if (!c.renewed) {
      ASSERT_TRUE(client.sign_in());
    }
  }
}

// Each reply is scripted four times to cover every attempt of a round. A session-ending code ends
// the round and removes the session, whether it comes at the top level of a 2xx reply or nested
// under error in a 403, but the two give different answers. A body one byte over the cap fails the
// round like a network error and keeps the session.
TEST_F(HeartbeatRoundTest, RepliesThatDoNotRenew) {
  struct Case {
    const char* name;
    Reply reply;
    std::string answer;
    bool session_left;
  };
  const Case cases[] = {
      {"revoked in a 2xx", json_reply(200, {{"code", "SESSION_REVOKED"}}), "SESSION_REVOKED", false},
      {"nested code", json_reply(403, {{"error", {{"code", "ACCOUNT_DISABLED"}}}}), "SESSION_EXPIRED", false},
      {"too large", Reply{.status = 200, .body = std::string(65'537, ' ')}, "SESSION_NETWORK:心跳本轮续租失败", true},
  };
  for (const auto& c : cases) {
    client.service.script("/api/client/sessions/heartbeat", c.reply, 4);
    auto answer = client_heartbeat(client.store);
    EXPECT_EQ(answer.error(), c.answer) << c.name;
    EXPECT_EQ(current_session_snapshot(client.store).has_value(), c.session_left) << c.name;
    client.service.script("/api/client/sessions/heartbeat", Reply{}, 0);
    ASSERT_TRUE(client.sign_in());
  }
  // 65,536 bytes of valid JSON are read and judged.
  std::string body = R"({"success":true,"data":{"sessionId":"other","pad":")";
  // The pad is sized so that prefix, pad and the three closing characters total exactly 65,536
  // bytes, the largest reply read. The body is parsed and judged, and the round still fails with
  // the network text rather than a size error.
  body += std::string(65'536 - body.size() - 3, 'p') + "\"}}";
  client.service.script("/api/client/sessions/heartbeat", Reply{.status = 200, .body = body}, 4);
  EXPECT_EQ(client_heartbeat(client.store).error(), "SESSION_NETWORK:心跳本轮续租失败");
}

// While another round holds the in-flight flag, client_heartbeat answers a retrying status at once
// instead of running a second round; after the flag is cleared, a call runs normally. The
// snapshot's flag is the one the store uses, as the answer shows.
TEST_F(HeartbeatRoundTest, SecondRoundAnswersRetrying) {
  auto snapshot = *current_session_snapshot(client.store);
  snapshot.heartbeat_in_flight->store(true);
  EXPECT_EQ(client_heartbeat(client.store)->dump(), R"({"data":{"status":"retrying"},"success":true})");
  snapshot.heartbeat_in_flight->store(false);
  EXPECT_TRUE(client_heartbeat(client.store));
}

// Runs on real time. The round runs on the runtime, and once its first request has reached the
// service the test sleeps 100 ms, so the round is inside its 30 s wait, then logs out. The round
// must end with SESSION_CANCELLED well within 10 s, send no second request, and leave no session
// behind.
TEST(HeartbeatLogout, WaitBetweenAttemptsIsCutShort) {
  test::SignedInClient client;
  ASSERT_TRUE(client.sign_in());
  client.service.script("/api/client/sessions/heartbeat", test::html_error(500), 4);
  // A wait far longer than the margin below, so that only the watcher can end it in time.
  HeartbeatPolicy policy;
  policy.backoff = {30s, 30s, 30s};
  policy.round_budget = 120s;
  auto round = Runtime::instance().spawn([&] { return run_heartbeat_round(client.store, policy); });
  while (client.service.requests("/api/client/sessions/heartbeat").empty()) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(100ms);  // inside the wait
  const auto logged_out = std::chrono::steady_clock::now();
  ASSERT_TRUE(client_logout(client.store));
  EXPECT_EQ(round.join().error(), "SESSION_CANCELLED");
  EXPECT_LT(std::chrono::steady_clock::now() - logged_out, 10s) << "the wait ran on after the logout";
  EXPECT_EQ(client.service.requests("/api/client/sessions/heartbeat").size(), 1u);
  EXPECT_EQ(client_heartbeat(client.store).error(), "登录会话已失效，请重新登录");
}

// fail_heartbeat_round records one failed round against the stored state that matches the
// snapshot. It raises failed_rounds by one, 0 becoming 1. It ends the session with a single
// expired event on the fifth failure, when the count already stands at 255, or when the lease has
// run out, even on a first failure. A snapshot of another session changes nothing and answers
// SESSION_CANCELLED; a broken store answers its own error text and is not inspected further.
TEST(HeartbeatRoundFailure, CountsAndEndsAtTheFifthOrAtARunOutLease) {
  struct Case {
    const char* name;
    std::uint8_t failed_before;
    bool lease_run_out;
    bool other_session;
    bool broken;
    std::string answer;
    bool ended;
    int failed_after;  // -1: not looked at
  };
  const Case cases[] = {
      {"first failure", 0, false, false, false, "SESSION_NETWORK:心跳本轮续租失败", false, 1},
      {"fifth failure", 4, false, false, false, "SESSION_NETWORK:心跳本轮续租失败", true, -1},
      {"count held at 255", 255, false, false, false, "SESSION_NETWORK:心跳本轮续租失败", true, -1},
      {"lease run out at the first failure", 0, true, false, false, "SESSION_NETWORK:心跳本轮续租失败", true, -1},
      {"another session stored", 0, false, true, false, "SESSION_CANCELLED", false, 0},
      {"broken store", 0, false, false, true, "会话状态异常", false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    SessionStore store(clock);
    test::RecordedEvents events;
    store.set_event_sink(events.sink());
    // A 10 s lease, so advancing the clock by 10 s below leaves none.
    SessionState state = test::make_session(store, reset_session_store(store), "s-1", 10s);
    state.failed_rounds = c.failed_before;
    ASSERT_TRUE(store_session_state(store, state));
    // The other session is made but never stored, so the store still holds s-1.
    SessionState snapshot = c.other_session ? test::make_session(store, 99, "s-9") : state;
    if (c.lease_run_out) clock.advance(10s);
    if (c.broken) store.record().break_for_test();

    EXPECT_EQ(fail_heartbeat_round(store, snapshot), c.answer);
    if (c.broken) continue;
    auto guard = store.record().lock();
    ASSERT_TRUE(guard);
    // An empty record means the session was ended.
    EXPECT_EQ(!**guard, c.ended);
    if (c.failed_after >= 0 && **guard) {
      EXPECT_EQ((**guard)->failed_rounds, c.failed_after);
    }
    const auto payloads = events.payloads();
    ASSERT_EQ(payloads.size(), c.ended ? 1u : 0u);
    if (c.ended) {
      EXPECT_EQ(payloads[0]["status"], "expired");
    }
  }
}

// The policy's 20 s attempt timeout is longer than the 10 s bound checked below, so the round must
// cut each attempt to what is left: 1 s of budget in one case, 1 s of lease in the other.
TEST(HeartbeatAttemptLimit, CutToWhatTheBudgetAndTheLeaseLeave) {
  // The service holds every reply far beyond the cut limits; only the cut can end an attempt in time.
  struct Case {
    const char* name;
    std::chrono::nanoseconds budget;
    std::chrono::nanoseconds lease;
    std::vector<std::string> answers;
  };
  const Case cases[] = {
      {"budget", 1s, 300s, {"SESSION_NETWORK:心跳本轮续租失败"}},
      // The attempt's deadline and the lease end together: the check after the attempt ends the session
      // ("SESSION_EXPIRED"), unless the watcher saw the lease end first ("SESSION_CANCELLED").
      {"lease", 54s, 1s, {"SESSION_EXPIRED", "SESSION_CANCELLED"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::SignedInClient client;
    ASSERT_TRUE(client.sign_in());
    {
      // Both the steady deadline and the wall expiry are set the same distance ahead, because
      // lease_remaining takes the nearer of the two.
      auto guard = client.store.record().lock();
      (**guard)->lease_deadline = std::chrono::steady_clock::now() + c.lease;
      (**guard)->lease_expires_at =
          std::chrono::system_clock::now() + std::chrono::duration_cast<WallTime::duration>(c.lease);
    }
    client.service.script("/api/client/sessions/heartbeat", Reply{.body = "{}", .delay = 30s}, 4);
    HeartbeatPolicy policy;
    policy.attempt_timeout = 20s;
    policy.round_budget = c.budget;
    const auto started = std::chrono::steady_clock::now();
    const auto answer = run_heartbeat_round(client.store, policy);
    ASSERT_FALSE(answer);
    EXPECT_THAT(c.answers, ::testing::Contains(answer.error()));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the attempt outlived what was left";
  }
}

// body_of builds an object whose pad string makes the whole body exactly size bytes: eight
// characters come before the pad and two after, so the pad is size − 10 long. Bodies up to
// kHeartbeatReplyLimit are parsed whole; bodies of 65,537 and 200,000 bytes are refused with the
// too-large text. send_session_heartbeat is called directly, with a proof built for each send and
// a 10 s limit, without the round logic.
TEST(HeartbeatExchange, ReplyCapIs65536Bytes) {
  test::SignedInClient client;
  ASSERT_TRUE(client.sign_in());
  const SessionState snapshot = *current_session_snapshot(client.store);
  const Url address = *Url::parse(snapshot.account_base_url + "/api/client/sessions/heartbeat");
  auto body_of = [](std::size_t size) {
    std::string body = R"({"pad":")";
    return body + std::string(size - body.size() - 2, 'p') + "\"}";
  };
  for (std::size_t size : {65'535u, 65'536u, 65'537u, 200'000u}) {
    SCOPED_TRACE(size);
    client.service.script("/api/client/sessions/heartbeat", Reply{.status = 200, .body = body_of(size)});
    auto proof = build_dpop_proof(*snapshot.signing_key, "POST", address);
    ASSERT_TRUE(proof);
    auto reply = send_session_heartbeat(client.store, snapshot, address, *proof, 10s, std::chrono::steady_clock::now());
    if (size <= kHeartbeatReplyLimit) {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(reply->body["pad"].get<std::string>().size(), size - 10);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), "SESSION_NETWORK:心跳响应过大");
    }
  }
}

// run_session_watchdog ticks every 5 ms of real time but reads the manual clock, so rounds start
// only when the test moves that clock or signs in. The callback counts the rounds started, and
// wait_for_rounds polls for up to about 5 s. Cancelling the task's context must stop the loop,
// which then returns normally.
TEST(WatchdogLoop, TicksStartsRoundsAndStopsWithItsTask) {
  ManualClock clock;
  SessionStore store(clock);
  std::atomic<int> rounds{0};
  auto watchdog = Runtime::instance().spawn([&] {
    run_session_watchdog(store, [&] { ++rounds; }, 5ms);
    return 0;
  });
  auto wait_for_rounds = [&](int n) {
    for (int i = 0; i < 1000 && rounds < n; ++i) std::this_thread::sleep_for(5ms);
    return rounds.load();
  };
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rounds, 0);  // no session: ticks start nothing
  test::sign_in_by_hand(store, "s-1", 600s);
  EXPECT_EQ(wait_for_rounds(1), 1);  // due at sign-in: the next tick starts it
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rounds, 1);  // the clock stands still: nothing more is due
  clock.jump_wall(10s);  // a resume from sleep
  EXPECT_EQ(wait_for_rounds(2), 2);
  clock.advance(60s);  // the next period
  EXPECT_EQ(wait_for_rounds(3), 3);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rounds, 3);
  watchdog.context()->cancel();
  for (int i = 0; i < 1000 && !watchdog.ready(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(watchdog.ready()) << "the watchdog did not stop with its task";
  EXPECT_EQ(watchdog.join(), 0);
}

// The register body is compared as compact JSON with keys in sorted order. Error replies are
// checked by prefix only. An empty expected text means the reply must be accepted, as a 200 whose
// success is the string false is.
TEST(AccountForms, RepliesAndTexts) {
  test::AccountService service;
  service.add_invite("GOOD");
  ClientInviteValidationRequest invite{service.base_url(), "GOOD"};
  EXPECT_EQ(client_validate_invite(invite)->dump(), R"({"data":{"valid":true},"success":true})");
  invite.invite_code = "BAD";
  EXPECT_EQ(client_validate_invite(invite).error(), "邀请码无效");

  ClientRegisterRequest reg{service.base_url(), "GOOD", "bob", "b@example.com", "pw", "pw"};
  ASSERT_TRUE(client_register(reg));
  EXPECT_EQ(service.requests("/api/client/register").back().body,
            R"({"confirmPassword":"pw","email":"b@example.com","inviteCode":"GOOD","password":"pw","username":"bob"})");
  struct Case {
    Reply reply;
    std::string expected;
  };
  const Case cases[] = {
      {json_reply(400, {{"message", " "}, {"error", "坏"}}), "注册"},
      {json_reply(400, {{"success", false}}), "注册"},
      {json_reply(200, {{"success", "false"}}), ""},
      {test::html_error(502), "注册响应解析失败: "},
  };
  for (const auto& c : cases) {
    service.script("/api/client/register", c.reply);
    auto answer = client_register(reg);
    if (c.expected.empty()) {
      EXPECT_TRUE(answer);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_TRUE(answer.error().starts_with(c.expected)) << answer.error();
    }
  }
}

// client_config stores the reply's update section where stored_update_manifest reads it, and a
// reply without one clears it to null even when success is false. The request's empty app id still
// appears in the query with platform and version. A 404 whose message is not a string gets the
// fixed fallback text, while an empty string message comes back as an empty error.
TEST(AccountForms, ConfigStoresTheUpdateSection) {
  test::AccountService service;
  service.set_update_section(json{{"updateAvailable", true}, {"latestVersion", "1.1.0"}});
  ClientConfigRequest request{service.base_url(), "", std::nullopt, std::nullopt};
  auto answer = client_config(request);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["data"]["config"]["query"], "app_id=&platform=windows&version=1.0.0");
  EXPECT_EQ(stored_update_manifest()["latestVersion"], "1.1.0");
  service.set_update_section(std::nullopt);
  service.script("/api/client/config", json_reply(200, {{"success", false}}));
  EXPECT_TRUE(client_config(request));
  EXPECT_TRUE(stored_update_manifest().is_null());
  service.script("/api/client/config", json_reply(404, {{"message", {{"a", 1}}}}));
  EXPECT_EQ(client_config(request).error(), "服务端配置获取失败");
  service.script("/api/client/config", json_reply(404, {{"message", ""}}));
  EXPECT_EQ(client_config(request).error(), "");
}

// manifest_values_equal compares JSON by representation: object key order is ignored, but integer
// 1 and float 1.0 differ, array order counts, and null differs from an empty object. The change
// hook fires only when a stored value differs by that rule, so storing {k:1} twice counts once and
// {k:1.0} counts again. The hook is global and is cleared at the end so it does not outlive the
// test.
TEST(UpdateManifest, EqualityByRepresentation) {
  EXPECT_TRUE(manifest_values_equal(json::parse(R"({"a":1,"b":[true,"x"]})"), json::parse(R"({"b":[true,"x"],"a":1})")));
  EXPECT_FALSE(manifest_values_equal(json::parse("1"), json::parse("1.0")));
  EXPECT_TRUE(manifest_values_equal(json(1), json::parse("1")));
  EXPECT_FALSE(manifest_values_equal(json::parse("[1,2]"), json::parse("[2,1]")));
  EXPECT_FALSE(manifest_values_equal(json(nullptr), json::object()));
  int changes = 0;
  set_update_manifest_change_hook([&](const json&) { ++changes; });
  store_update_manifest(json{{"k", 1}});
  store_update_manifest(json::parse(R"({"k":1})"));
  store_update_manifest(json::parse(R"({"k":1.0})"));
  EXPECT_EQ(changes, 2);
  set_update_manifest_change_hook(nullptr);
}

}  // namespace
}  // namespace calvisk
