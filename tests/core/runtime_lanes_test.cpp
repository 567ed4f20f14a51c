// Command bodies and the session's own threads: a body starts at once beside others that wait, past the
// bound on threads bodies keep their arrival order, and session work starts while every worker is taken.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.hpp"
#include "support/eventually.hpp"
#include "support/start_log.hpp"

namespace calvisk {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::Gate;

using KindLog = test::StartLog;

TEST(RuntimeLanes, ABodyStartsAtOnceWhileManyOthersWait) {
  Runtime runtime(Runtime::Limits{.max_workers = 4, .command_threads = 64});
  Gate gate;
  std::atomic<int> held_done{0};
  for (int i = 0; i < 40; ++i) {
    runtime.spawn_command(TaskContext::create(), [&] { gate.wait(); }, [&](auto) { ++held_done; });
  }
  std::atomic<bool> next_done{false};
  runtime.spawn_command(TaskContext::create(), [] { return 1; }, [&](auto) { next_done = true; });
  EXPECT_TRUE(eventually([&] { return next_done.load(); }, 20s)) << "a body waited behind others that wait";
  EXPECT_EQ(held_done, 0);
  // The held ones keep a thread each; the quick one's ends.
  EXPECT_TRUE(eventually([&] { return runtime.command_threads() == 40u; }));
  gate.release();
  EXPECT_TRUE(eventually([&] { return held_done == 40; }));
}

TEST(RuntimeLanes, PastTheThreadBoundBodiesWaitAndStartInArrivalOrder) {
  for (const std::size_t bound : {1u, 3u}) {
    SCOPED_TRACE(bound);
    Runtime runtime(Runtime::Limits{.max_workers = 16, .command_threads = bound});
    KindLog log;
    Gate gate;
    std::atomic<int> done{0};
    const int held = static_cast<int>(bound);
    for (int id = 0; id < 30; ++id) {
      runtime.spawn_command(
          TaskContext::create(),
          [&, id] {
            log.enter(id);
            if (id < held) gate.wait();  // the first ones hold every thread while the rest wait
            log.leave();
          },
          [&](auto) { ++done; });
    }
    // The held ones are in before the gate opens. Not an assertion: the gate must open whatever happens,
    // or the runtime would wait for it forever.
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(log.mutex);
      return log.started.size() >= bound;
    }));
    EXPECT_LE(runtime.command_threads(), bound);
    gate.release();
    ASSERT_TRUE(eventually([&] { return done == 30; }));
    std::lock_guard lock(log.mutex);
    EXPECT_EQ(log.most, held);
    if (bound == 1) {
      // One body at a time: they started exactly in the order they came.
      std::vector<int> expected(30);
      std::iota(expected.begin(), expected.end(), 0);
      EXPECT_EQ(log.started, expected);
    }
  }
}

// A body's thread has the small stack it was given, not the system's default of 8 MiB. (The C library may
// hand it the cached stack of a thread that ended, up to a few times the size asked for.)
TEST(RuntimeLanes, ABodyRunsOnAStackOfTheGivenSize) {
  constexpr std::size_t kStack = 256 * 1024;  // the default is 2 MiB or more in any setting
  Runtime runtime(Runtime::Limits{.command_threads = 2, .command_stack_bytes = kStack});
  std::atomic<std::size_t> seen{0};
  std::atomic<bool> done{false};
  runtime.spawn_command(
      TaskContext::create(),
      [&] {
        pthread_attr_t attributes;
        if (::pthread_getattr_np(::pthread_self(), &attributes) != 0) return;
        std::size_t size = 0;
        ::pthread_attr_getstacksize(&attributes, &size);
        ::pthread_attr_destroy(&attributes);
        seen = size;
      },
      [&](auto) { done = true; });
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_GE(seen.load(), kStack);
  EXPECT_LE(seen.load(), 4 * kStack);
}

TEST(RuntimeLanes, TheDefaultBoundOnBodiesFollowsTheOpenFilesLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct Case {
    rlim_t open_files;
    std::size_t bound;
  };
  const Case cases[] = {{1024, 64}, {1024 + 4 * 100, 100}, {1024 + 4 * 5000, 5000}, {1 << 20, 16'384}};
  for (const Case& c : cases) {
    if (c.open_files > saved.rlim_max) continue;  // cannot be set here
    rlimit limit = saved;
    limit.rlim_cur = c.open_files;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    const std::size_t bound = Runtime::default_command_threads();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit processes{};
    ASSERT_EQ(::getrlimit(RLIMIT_NPROC, &processes), 0);
    if (processes.rlim_cur == RLIM_INFINITY || processes.rlim_cur / 2 >= c.bound) {
      EXPECT_EQ(bound, c.bound) << c.open_files;
    } else {
      EXPECT_LE(bound, std::max<std::size_t>(64, processes.rlim_cur / 2)) << c.open_files;
    }
  }
}

TEST(RuntimeLanes, SessionWorkStartsWhileEveryWorkerIsTaken) {
  Runtime runtime(Runtime::Limits{.max_workers = 2, .session_workers = 1, .command_threads = 2});
  Gate gate;
  // Every worker and command thread held, and more of each waiting.
  std::vector<TaskHandle<void>> held;
  for (int i = 0; i < 4; ++i) held.push_back(runtime.spawn([&] { gate.wait(); }));
  for (int i = 0; i < 8; ++i) runtime.spawn_command(TaskContext::create(), [&] { gate.wait(); }, [](auto) {});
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
    Runtime runtime(Runtime::Limits{.max_workers = 2, .command_threads = 1});
    for (int i = 0; i < 20; ++i) {
      runtime.spawn_command(
          TaskContext::create(),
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
  runtime.spawn_command(given, [&](TaskContext& ctx) {
    seen = &ctx;
    EXPECT_EQ(TaskContext::current(), &ctx);
  }, [&](auto) { done = true; });
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_EQ(seen.load(), given.get());
}

}  // namespace
}  // namespace calvisk
