/*
 * Checks client_logout end to end. An accepted release sends the session id with bearer and proof,
 * ends the session on both sides without events, and makes a second logout send nothing. A slow
 * service is given up after the wait passed in. The local-only cases of a bad address, a run-out
 * lease and a broken store end or leave the session with the answers and events shown.
 */
#include <gtest/gtest.h>

#include "session/heartbeat.hpp"
#include "session/logout.hpp"
#include "session_e2e_support.hpp"

namespace calvisk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(Logout, AcceptedReleaseEndsBothSidesQuietly) {
  test::SignedInClient client;
  ASSERT_TRUE(client.sign_in());
  // proofs_accepted rising by exactly one shows the logout carried a verified proof.
  const int proofs_before = client.service.proofs_accepted();

  auto answer = client_logout(client.store);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"data":{"released":true},"success":true})");

  auto requests = client.service.requests("/api/client/sessions/logout");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(json::parse(requests[0].body), (json{{"sessionId", "sess-1"}}));
  EXPECT_EQ(client.service.proofs_accepted(), proofs_before + 1);  // bearer and a verified proof
  EXPECT_FALSE(client.service.session_active("sess-1"));

  // Gone locally too, without an "expired" event for the pages.
  EXPECT_EQ(client_heartbeat(client.store).error(), "登录会话已失效，请重新登录");
  EXPECT_TRUE(client.events.payloads().empty());
  // A second call finds nothing to release, answers released false and sends no request.
  EXPECT_EQ(client_logout(client.store)->dump(), R"({"data":{"released":false},"success":true})");
  EXPECT_EQ(client.service.requests("/api/client/sessions/logout").size(), 1u);
}

// A 300 ms limit against a 3 s reply: the call answers released false as a success well before the
// reply, and the local session is ended regardless. The default wait, kLogoutWait, is 2 s.
TEST(Logout, ASlowServiceIsGivenUpAtTheLimit) {
  test::SignedInClient client;
  ASSERT_TRUE(client.sign_in());
  test::Reply slow{.status = 200, .body = R"({"success":true})", .content_type = "application/json", .delay = 3s};
  client.service.script("/api/client/sessions/logout", slow);
  const auto started = std::chrono::steady_clock::now();
  auto answer = client_logout(client.store, 300ms);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"data":{"released":false},"success":true})");
  EXPECT_LT(took, 2500ms) << "the logout waited for the slow answer";
  EXPECT_EQ(current_session_snapshot(client.store).error(), "登录会话已失效，请重新登录");
  EXPECT_EQ(kLogoutWait, 2s);
}

class LocalLogoutTest : public ::testing::Test {
 protected:
  LocalLogoutTest() { store.set_event_sink(events.sink()); }
  ManualClock clock;
  SessionStore store{clock};
  test::RecordedEvents events;
};

// The address is checked after the local session ends, so the error carries detail after the
// prefix while the session is already gone, and no event is sent.
TEST_F(LocalLogoutTest, UnusableAddressIsAnErrorAfterTheSessionEnded) {
  SessionState state = test::make_session(store, reset_session_store(store));
  state.account_base_url = "not an address";
  ASSERT_TRUE(store_session_state(store, state));
  auto answer = client_logout(store);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("服务端地址无效: ")) << answer.error();
  EXPECT_GT(answer.error().size(), std::string("服务端地址无效: ").size());
  EXPECT_EQ(current_session_snapshot(store).error(), "登录会话已失效，请重新登录");
  EXPECT_TRUE(events.payloads().empty());
}

// With the 10 s lease run out there is nothing to release on the service. The answer is released
// false, and unlike an accepted release, the pages get one expired event.
TEST_F(LocalLogoutTest, RunOutLeaseReleasesNothingAndThePagesHearExpired) {
  test::sign_in_by_hand(store, "s-1", 10s);
  clock.advance(10s);
  EXPECT_EQ(client_logout(store)->dump(), R"({"data":{"released":false},"success":true})");
  auto payloads = events.payloads();
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0]["status"], "expired");
}

// A broken store makes logout answer released false, still as a success, with no event.
TEST_F(LocalLogoutTest, BrokenStoreAnswersNotReleased) {
  test::sign_in_by_hand(store);
  store.record().break_for_test();
  EXPECT_EQ(client_logout(store)->dump(), R"({"data":{"released":false},"success":true})");
  EXPECT_TRUE(events.payloads().empty());
}

}  // namespace
}  // namespace calvisk
