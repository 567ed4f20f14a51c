// Promises of the task runtime that hold only when every detail is right: a stop seen within the poll
// interval, nested stop checks, fair permits, and callbacks that throw.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.hpp"
#include "core/task_context.hpp"
#include "support/polled_flag.hpp"
#include "support/eventually.hpp"

namespace calvisk {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using Clock = std::chrono::steady_clock;

// A cancel can take at most one poll interval (100 ms) to be seen; a wait that took a second has
// not kept that promise, however loaded the machine.
constexpr auto kPromptStop = 1s;

using test::PolledFlag;

using test::Gate;

TEST(StopPromise, APushedCheckEndsEveryWaitWithinOnePollInterval) {
  CountingSemaphore empty(0);
  Gate gate;
  Runtime runtime;
  struct Wait {
    const char* name;
    std::function<WaitResult(TaskContext&)> wait;
  };
  const std::vector<Wait> waits = {
      {"sleep", [](TaskContext& ctx) { return sleep_for(ctx, 24h); }},
      {"semaphore",
       [&empty](TaskContext& ctx) { return empty.acquire(ctx) ? WaitResult::Done : WaitResult::Stopped; }},
      {"join",
       [&runtime, &gate](TaskContext& ctx) {
         auto blocked = runtime.spawn_blocking([&gate] { gate.wait(); });
         return blocked.join(ctx) ? WaitResult::Done : WaitResult::Stopped;
       }},
  };
  for (const auto& w : waits) {
    SCOPED_TRACE(w.name);
    PolledFlag flag;
    std::atomic<bool> waiting{false};
    auto handle = runtime.spawn([&](TaskContext& ctx) {
      auto scope = ctx.push_stop([&] { return flag(); });
      waiting = true;
      const WaitResult result = w.wait(ctx);
      return std::make_pair(result, Clock::now());
    });
    ASSERT_TRUE(eventually([&] { return waiting.load(); }));
    // Let the wait settle into its sleep first, then stop it just after one of its polls.
    flag.wait_for_next_poll();
    const auto raised = flag.raise_after_next_poll();
    const auto result = handle.join();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->first, WaitResult::Stopped);
    EXPECT_LT(result->second - raised, kPromptStop) << "the wait slept through the stop";
  }
  gate.release();
}

TEST(StopPromise, CancelWakesAWaitAtOnceWithoutAnyPoll) {
  Runtime runtime;
  std::atomic<bool> waiting{false};
  auto handle = runtime.spawn([&](TaskContext& ctx) {
    waiting = true;
    const WaitResult result = sleep_for(ctx, 24h);
    return std::make_pair(result, Clock::now());
  });
  ASSERT_TRUE(eventually([&] { return waiting.load(); }));
  std::this_thread::sleep_for(20ms);
  const auto cancelled = Clock::now();
  handle.context()->cancel();
  const auto result = handle.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->first, WaitResult::Stopped);
  EXPECT_LT(result->second - cancelled, kPromptStop);
}

TEST(StopScopes, EndingOutOfOrderRemovesOnlyTheirOwnCheck) {
  // Scopes may end in any order (a scope moved into a longer-lived object ends later): each takes its
  // own check away and no other.
  auto ctx = TaskContext::create();
  bool first_says_stop = false;
  bool second_says_stop = false;
  std::optional<TaskContext::StopScope> first(ctx->push_stop([&] { return first_says_stop; }));
  std::optional<TaskContext::StopScope> second(ctx->push_stop([&] { return second_says_stop; }));
  std::optional<TaskContext::StopScope> third(ctx->push_stop([] { return false; }));

  first.reset();  // the oldest ends first
  first_says_stop = true;
  EXPECT_FALSE(ctx->stop_requested()) << "the ended check still counts";
  second_says_stop = true;
  EXPECT_TRUE(ctx->stop_requested()) << "ending the oldest scope removed another check";

  third.reset();  // then the newest, while the middle one stays
  EXPECT_TRUE(ctx->stop_requested()) << "ending the newest scope removed the middle check";
  second.reset();
  EXPECT_FALSE(ctx->stop_requested());
}

TEST(CountingSemaphoreFairness, ANewcomerNeverTakesAPermitWhileOthersQueue) {
  CountingSemaphore sem(1);
  Gate done_with_permit;
  Runtime runtime;
  auto holder_ctx = TaskContext::create();
  auto held = sem.acquire(*holder_ctx);
  ASSERT_TRUE(held);

  std::atomic<bool> queued_got_it{false};
  auto queued = runtime.spawn([&](TaskContext& ctx) {
    auto permit = sem.acquire(ctx);
    queued_got_it = permit.has_value();
    done_with_permit.wait();  // keeps the permit until the newcomers have given up
    return permit.has_value();
  });
  ASSERT_TRUE(eventually([&] { return sem.waiting() == 1u; }));

  // The permit goes to the one queued as it is handed back: a newcomer right after the release, on the
  // releasing thread itself (before the queued task has even woken), finds none.
  held.reset();
  auto overtaker = sem.try_acquire();
  EXPECT_FALSE(overtaker) << "a newcomer overtook the queue";
  overtaker.reset();
  // Newcomers keep trying while the queued task holds it.
  std::atomic<bool> stop{false};
  std::atomic<int> newcomer_wins{0};
  std::vector<std::jthread> newcomers;
  for (int i = 0; i < 4; ++i) {
    newcomers.emplace_back([&] {
      while (!stop) {
        if (sem.try_acquire()) ++newcomer_wins;
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return queued_got_it.load(); }));
  std::this_thread::sleep_for(5ms);
  stop = true;
  newcomers.clear();
  done_with_permit.release();
  ASSERT_TRUE(queued.join().value_or(false));
  EXPECT_EQ(newcomer_wins.load(), 0) << "a newcomer took a permit that was given to the queue";
  EXPECT_EQ(sem.available(), 1u) << "permits were made or lost";
}

TEST(CompletionCallback, AThrowingCallbackIsReportedAndTheRuntimeGoesOn) {
  // One worker runs everything in order, so the last task's answer shows that the callbacks before it
  // have ended, and that the worker they threw on lives on.
  Runtime runtime(Runtime::Limits{.max_workers = 1, .max_blocking = 1, .idle_retire = 30'000ms});
  testing::internal::CaptureStderr();
  runtime.spawn_then([] { return 1; },
                     [](std::expected<int, std::string>) { throw std::runtime_error("answer lost"); });
  runtime.spawn_then([] { return 2; }, [](std::expected<int, std::string>) { throw 42; });
  const auto after = runtime.spawn([] { return 3; }).join();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(after, 3);
  EXPECT_EQ(err, "calvisk: task failed: answer lost\ncalvisk: task failed: unknown exception\n");
}

}  // namespace
}  // namespace calvisk
