/*
 * Drives the session store on a manual clock with a recorded event sink, checking that generations
 * decide which sign-in's session is kept. reset_session_store hands out the next generation and
 * cancels whatever was stored. store_session_state accepts only a session of the newest generation
 * whose token agrees with its fields. The remaining tests cover lease expiry on either clock,
 * which sessions may emit or be ended, a store whose lock is broken, and task scopes that pin a
 * snapshot to the session a command began under.
 */
#include <gtest/gtest.h>

#include "core/task_context.hpp"
#include "session/session_scope.hpp"
#include "session/session_store.hpp"
#include "session_test_support.hpp"

namespace calvisk {
namespace {

using namespace std::chrono_literals;
using test::make_session;
using test::sign_in_by_hand;

// Each test gets a fresh store on its own clock, with the store's events routed into `events` from
// construction on.
class SessionStoreTest : public ::testing::Test {
 protected:
  SessionStoreTest() { store.set_event_sink(events.sink()); }
  // Declared before `store` because members are built in declaration order and `store` is
  // constructed from it.
  ManualClock clock;
  SessionStore store{clock};
  test::RecordedEvents events;
};

TEST_F(SessionStoreTest, ResetCancelsTheStoredSession) {
  SessionState first = sign_in_by_hand(store);
  EXPECT_EQ(first.generation, 1u);
  EXPECT_TRUE(check_session_current(store, first));
  // The sign-in took generation 1, so this reset returns 2 and the generation-1 session becomes
  // cancelled.
  EXPECT_EQ(reset_session_store(store), 2u);
  EXPECT_EQ(check_session_current(store, first).error(), "SESSION_CANCELLED");
  EXPECT_EQ(current_session_snapshot(store).error(), "登录会话已失效，请重新登录");
  // A reset cancels without emitting anything to the sink.
  EXPECT_TRUE(events.payloads().empty());
}

TEST_F(SessionStoreTest, LaterSignInWinsWhateverOrderTheyFinish) {
  // Both sign-ins take their generation before either stores.
  auto g1 = reset_session_store(store);
  // On a fresh store g1 is 1 and g2 is 2, so only a session of generation 2 can still be stored.
  auto g2 = reset_session_store(store);
  SessionState second = make_session(store, g2, "s-2");
  SessionState first = make_session(store, g1, "s-1");
  EXPECT_TRUE(store_session_state(store, second));
  // s-1 arrives after s-2 but carries generation 1, behind the store's 2, so it is refused.
  EXPECT_EQ(store_session_state(store, first).error(), "SESSION_CANCELLED");
  EXPECT_EQ(current_session_snapshot(store)->session_id, "s-2");

  // The other order: the earlier finishes first and is then overtaken.
  auto g3 = reset_session_store(store);
  EXPECT_TRUE(store_session_state(store, make_session(store, g3, "s-3")));
  auto g4 = reset_session_store(store);
  // Re-storing a g3 session fails once g4 exists, even though a g3 session was stored before.
  EXPECT_EQ(store_session_state(store, make_session(store, g3, "s-3")).error(), "SESSION_CANCELLED");
  EXPECT_TRUE(store_session_state(store, make_session(store, g4, "s-4")));
}

TEST_F(SessionStoreTest, MalformedTokenIsRefusedBeforeStoring) {
  auto generation = reset_session_store(store);
  SessionState state = make_session(store, generation);
  state.user_id = "someone-else";  // the token's "sub" no longer matches
  // The generation is current here, so the refusal is the invalid-token text, not a cancellation.
  EXPECT_EQ(store_session_state(store, state).error(), "服务端返回的安全令牌无效");
}

TEST_F(SessionStoreTest, RunOutLeaseEndsTheSessionWithOneExpiredEvent) {
  SessionState state = sign_in_by_hand(store, "s-1", 10s);
  // Advancing by exactly the 10s lease is enough for the next check to see it as run out.
  clock.advance(10s);
  EXPECT_EQ(check_session_current(store, state).error(), "SESSION_EXPIRED");
  // The first check already ended the session, so this one sees it cancelled and emits nothing
  // more.
  EXPECT_EQ(check_session_current(store, state).error(), "SESSION_CANCELLED");
  auto payloads = events.payloads();
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0].dump(),
            R"({"failures":5,"generation":1,"message":"登录会话已失效，请重新登录","sessionId":"s-1","status":"expired"})");
}

TEST_F(SessionStoreTest, WallClockPastTheLeaseEndsItOnSnapshot) {
  sign_in_by_hand(store, "s-1", 60s);
  // Only the wall clock passes lease_expires_at while the monotonic deadline is still ahead, yet
  // the snapshot still ends the session and emits once.
  clock.jump_wall(61s);
  EXPECT_EQ(current_session_snapshot(store).error(), "SESSION_EXPIRED");
  EXPECT_EQ(events.payloads().size(), 1u);
}

TEST_F(SessionStoreTest, EmitOnlyForTheStoredSession) {
  SessionState state = sign_in_by_hand(store);
  emit_session_state(store, state, "reconnecting", 2);
  emit_session_state(store, state, "connected", 0);
  // Generation 99 was never handed out, so emits and end_session for this record are ignored.
  SessionState stranger = make_session(store, 99, "other");
  emit_session_state(store, stranger, "connected", 0);
  EXPECT_FALSE(end_session(store, stranger, true));
  // Ending the stored session with false adds no event, leaving only the two emits in the sink.
  EXPECT_TRUE(end_session(store, state, false));
  auto payloads = events.payloads();
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[0].dump(),
            R"({"failures":2,"generation":1,"message":"网络异常，正在重新连接","sessionId":"s-1","status":"reconnecting"})");
  EXPECT_EQ(payloads[1].dump(), R"({"failures":0,"generation":1,"message":"","sessionId":"s-1","status":"connected"})");
}

TEST_F(SessionStoreTest, BrokenLockIsStickyButResetStillAdvances) {
  SessionState state = sign_in_by_hand(store);
  // From here every read of the record answers with the state-error text.
  store.record().break_for_test();
  EXPECT_EQ(check_session_current(store, state).error(), "会话状态异常");
  EXPECT_EQ(current_session_snapshot(store).error(), "会话状态异常");
  EXPECT_FALSE(end_session(store, state, true));
  // The generation counter still moves from 1 to 2 while the record is broken.
  auto generation = reset_session_store(store);
  EXPECT_EQ(generation, 2u);
  EXPECT_EQ(store_session_state(store, make_session(store, generation)).error(), "会话状态异常");
  EXPECT_TRUE(events.payloads().empty());
}

TEST_F(SessionStoreTest, ResetOfABrokenStoreStillDropsTheRecord) {
  SessionState state = make_session(store, reset_session_store(store));
  // The flag is shared by every copy; once the stored record is its only owner, its life is the record's.
  std::weak_ptr<std::atomic<bool>> record_alive = state.heartbeat_in_flight;
  ASSERT_TRUE(store_session_state(store, std::move(state)));
  // The store's copy keeps the flag alive after the local state was moved away.
  ASSERT_FALSE(record_alive.expired());
  store.record().break_for_test();
  // A reset must drop the stored session even on a broken record, which expires the weak pointer.
  reset_session_store(store);
  EXPECT_TRUE(record_alive.expired()) << "the broken store kept the session and its key";
  EXPECT_TRUE(store.record().is_broken());
}

TEST_F(SessionStoreTest, SnapshotSeesOnlyItsOwnScope) {
  SessionState first = sign_in_by_hand(store, "s-1");
  auto ctx = TaskContext::create();
  // Session scopes attach to this task context, which is made current for the rest of the test.
  CurrentTaskScope in_task(ctx.get());
  {
    SessionScope scope(*ctx, first);
    EXPECT_EQ(current_session_snapshot(store)->session_id, "s-1");
    SessionState second = sign_in_by_hand(store, "s-2");
    // The outer scope is pinned to s-1, which the second sign-in cancelled.
    EXPECT_EQ(current_session_snapshot(store).error(), "SESSION_CANCELLED");
    {
      SessionScope inner(*ctx, second);  // a nested command under the new session
      EXPECT_EQ(current_session_snapshot(store)->session_id, "s-2");
    }
    EXPECT_EQ(current_session_snapshot(store).error(), "SESSION_CANCELLED");
  }
  // Outside every scope the snapshot reads the stored session, s-2.
  EXPECT_EQ(current_session_snapshot(store)->session_id, "s-2");
}

TEST_F(SessionStoreTest, GatewaySessionCarriesTheRelayAndToken) {
  SessionState state = sign_in_by_hand(store);
  auto gateway = current_gateway_session(store);
  ASSERT_TRUE(gateway);
  EXPECT_EQ(gateway->gateway_base_url, state.gateway_base_url);
  EXPECT_EQ(gateway->access_token, state.access_token);
  // "1024" is the user id that make_session always writes.
  EXPECT_EQ(gateway->user_id, "1024");
}

}  // namespace
}  // namespace calvisk
