// The watchdog and its heartbeat rounds against the loopback account service while every worker of the
// runtime is held by commands: the rounds run on the session's own threads and start on time.
#include <gtest/gtest.h>

#include <vector>

#include "core/runtime.hpp"
#include "session/session_watchdog.hpp"
#include "session_e2e_support.hpp"
#include "support/eventually.hpp"

namespace calvisk {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::Gate;

TEST(WatchdogUnderLoad, AHeartbeatRoundRunsWhileCommandsHoldEveryWorker) {
  test::SignedInClient client;
  Gate gate;
  {
    Runtime runtime(Runtime::Limits{.max_workers = 2, .session_workers = 2, .command_threads = 2});
    // Commands and plain tasks take every thread they may have, and more of each wait.
    std::vector<TaskHandle<void>> held;
    for (int i = 0; i < 4; ++i) held.push_back(runtime.spawn([&] { gate.wait(); }));
    for (int i = 0; i < 40; ++i) runtime.spawn_command(TaskContext::create(), [&] { gate.wait(); }, [](auto) {});
    auto watchdog = start_session_watchdog(client.store, runtime, 20ms);

    // Signing in makes a round due at once; the account service sees it while the flood still holds.
    ASSERT_TRUE(client.sign_in());
    EXPECT_TRUE(eventually([&] { return client.service.heartbeats() >= 1; }, 20s))
        << "no heartbeat round reached the service during the flood";

    // The flood ends first either way, so that nothing below waits behind it.
    gate.release();
    watchdog.context()->cancel();
    EXPECT_TRUE(watchdog.join().has_value());
    for (auto& h : held) EXPECT_TRUE(h.join().has_value());
  }
  // One round: due at sign-in, the next one only a period later.
  EXPECT_EQ(client.service.heartbeats(), 1);
}

}  // namespace
}  // namespace calvisk
