// Command bodies by kind and the session's own threads: a flood of one kind queues behind itself, a kind
// keeps to its cap and its arrival order, and session work starts while every worker is taken.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.hpp"
#include "support/eventually.hpp"

namespace calvisk {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::Gate;

// Records each kind's bodies: how many ran at most at once, and the order in which they started.
struct KindLog {
  std::mutex mutex;
  int running = 0;
  int most = 0;
  std::vector<int> started;

  void enter(int id) {
    std::lock_guard lock(mutex);
    most = std::max(most, ++running);
    started.push_back(id);
  }
  void leave() {
    std::lock_guard lock(mutex);
    --running;
  }
};

TEST(RuntimeLanes, AFloodOfOneKindQueuesBehindItselfOnly) {
  Runtime runtime(Runtime::Limits{.max_workers = 4, .bodies_per_kind = 2});
  Gate gate;
  std::atomic<int> slow_done{0};
  for (int i = 0; i < 40; ++i) {
    runtime.spawn_command("slow", TaskContext::create(), [&] { gate.wait(); }, [&](auto) { ++slow_done; });
  }
  std::atomic<bool> fast_done{false};
  runtime.spawn_command("fast", TaskContext::create(), [] { return 1; }, [&](auto) { fast_done = true; });
  EXPECT_TRUE(eventually([&] { return fast_done.load(); }, 20s)) << "another kind waited behind the flood";
  EXPECT_EQ(slow_done, 0);
  EXPECT_LE(runtime.worker_threads(), 4u);
  gate.release();
  EXPECT_TRUE(eventually([&] { return slow_done == 40; }));
}

TEST(RuntimeLanes, AKindRunsAtMostItsCapInArrivalOrder) {
  for (const std::size_t cap : {1u, 3u}) {
    SCOPED_TRACE(cap);
    Runtime runtime(Runtime::Limits{.max_workers = 16, .bodies_per_kind = cap});
    KindLog log;
    Gate gate;
    std::atomic<int> done{0};
    const int held = static_cast<int>(cap);
    for (int id = 0; id < 30; ++id) {
      runtime.spawn_command(
          "kind", TaskContext::create(),
          [&, id] {
            log.enter(id);
            if (id < held) gate.wait();  // the first ones hold the kind's places while the rest queue
            log.leave();
          },
          [&](auto) { ++done; });
    }
    // The held ones are in before the gate opens. Not an assertion: the gate must open whatever happens,
    // or the runtime would wait for it forever.
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(log.mutex);
      return log.started.size() >= cap;
    }));
    gate.release();
    ASSERT_TRUE(eventually([&] { return done == 30; }));
    std::lock_guard lock(log.mutex);
    EXPECT_EQ(log.most, held);
    if (cap == 1) {
      // One body at a time: they started exactly in the order they came.
      std::vector<int> expected(30);
      std::iota(expected.begin(), expected.end(), 0);
      EXPECT_EQ(log.started, expected);
    }
  }
}

TEST(RuntimeLanes, SessionWorkStartsWhileEveryWorkerIsTaken) {
  Runtime runtime(Runtime::Limits{.max_workers = 2, .session_workers = 1, .bodies_per_kind = 1});
  Gate gate;
  // Every worker held: by general tasks and by bodies of two kinds.
  std::vector<TaskHandle<void>> held;
  for (int i = 0; i < 4; ++i) held.push_back(runtime.spawn([&] { gate.wait(); }));
  for (const char* kind : {"a", "b"}) {
    for (int i = 0; i < 4; ++i) runtime.spawn_command(kind, TaskContext::create(), [&] { gate.wait(); }, [](auto) {});
  }
  auto session_work = runtime.spawn_session([] { return 7; });
  EXPECT_TRUE(eventually([&] { return session_work.ready(); }, 20s)) << "session work waited for a worker";
  gate.release();
  EXPECT_EQ(session_work.join(), 7);
  for (auto& h : held) EXPECT_TRUE(h.join().has_value());
}

TEST(RuntimeLanes, QueuedBodiesStillRunWhenTheRuntimeGoes) {
  std::atomic<int> ran{0};
  std::atomic<int> answered{0};
  {
    Runtime runtime(Runtime::Limits{.max_workers = 2, .bodies_per_kind = 1});
    for (int i = 0; i < 20; ++i) {
      runtime.spawn_command(
          "kind", TaskContext::create(),
          [&] {
            std::this_thread::sleep_for(1ms);
            ++ran;
          },
          [&](auto) { ++answered; });
    }
  }
  EXPECT_EQ(ran, 20);
  EXPECT_EQ(answered, 20);
}

TEST(RuntimeLanes, ABodyRunsUnderTheContextItWasGiven) {
  Runtime runtime;
  auto given = TaskContext::create();
  std::atomic<TaskContext*> seen{nullptr};
  std::atomic<bool> done{false};
  runtime.spawn_command("kind", given, [&](TaskContext& ctx) {
    seen = &ctx;
    EXPECT_EQ(TaskContext::current(), &ctx);
  }, [&](auto) { done = true; });
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_EQ(seen.load(), given.get());
}

}  // namespace
}  // namespace calvisk
