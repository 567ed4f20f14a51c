// Command bodies and the session's own threads: a body starts at once beside others that wait, past the
// bound on threads bodies keep their arrival order and are answered rather than left waiting, and
// session work and the account service's commands start while every worker is taken.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <numeric>
#include <optional>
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
    Runtime runtime(Runtime::Limits{.max_workers = 16, .command_threads = bound, .command_wait = 600s});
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

TEST(RuntimeLanes, TheBoundOnBodiesFollowsTheOpenFilesAndProcessLimits) {
  struct Case {
    std::optional<std::uint64_t> open_files;
    std::optional<std::uint64_t> processes;
    std::size_t bound;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 16'384},     // no limit at all: the ceiling
      {256, std::nullopt, 64},                  // fewer files than the rest of the process uses: the floor
      {1024, std::nullopt, 64},
      {1024 + 4 * 100, std::nullopt, 100},      // a quarter of the files past 1,024
      {8192, std::nullopt, 1792},
      {20'000, std::nullopt, 4744},
      {1024 + 4 * 16'384, std::nullopt, 16'384},
      {1 << 20, std::nullopt, 16'384},          // the ceiling
      {std::nullopt, 1000, 500},                // half the processes
      {std::nullopt, 128, 64},
      {std::nullopt, 100, 50},                  // never more than half the processes, below the floor too
      {256, 100, 50},
      {std::nullopt, 1, 1},                     // at least one
      {std::nullopt, 0, 1},
      {20'000, 4000, 2000},                     // the smaller of the two
      {8192, 100'000, 1792},
      {1 << 20, 1 << 20, 16'384},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Runtime::command_threads_for(c.open_files, c.processes), c.bound)
        << c.open_files.value_or(0) << " files, " << c.processes.value_or(0) << " processes";
  }
  // The runtime's own bound is that of this process's soft limits.
  rlimit files{};
  rlimit processes{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  ASSERT_EQ(::getrlimit(RLIMIT_NPROC, &processes), 0);
  const auto soft = [](const rlimit& l) {
    return l.rlim_cur == RLIM_INFINITY ? std::nullopt : std::optional<std::uint64_t>(l.rlim_cur);
  };
  EXPECT_EQ(Runtime::default_command_threads(), Runtime::command_threads_for(soft(files), soft(processes)));
}

// A body that finds no thread free is not left waiting: past the wait limit it is answered with the busy
// text and never runs; what runs meanwhile is not affected.
TEST(RuntimeLanes, ABodyThatWaitsTooLongForAThreadIsAnsweredInstead) {
  Gate gate;
  Runtime runtime(Runtime::Limits{.command_threads = 1, .command_wait = 200ms});
  test::OpenAtExit open{gate};
  std::atomic<bool> held_done{false};
  runtime.spawn_command(TaskContext::create(), [&] { gate.wait(); return 1; },
                        [&](std::expected<int, std::string> r) { held_done = r.has_value(); });
  std::atomic<bool> ran{false};
  std::mutex mutex;
  std::optional<std::expected<int, std::string>> answer;
  runtime.spawn_command(TaskContext::create(), [&] { ran = true; return 2; }, [&](std::expected<int, std::string> r) {
    std::lock_guard lock(mutex);
    answer = std::move(r);
  });
  EXPECT_EQ(runtime.waiting_commands(), 1u);
  // Answered at the limit: the bound here is generous next to 200 ms, and well short of a limit taken
  // several times over.
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(mutex);
        return answer.has_value();
      },
      1500ms));
  EXPECT_EQ(*answer, (std::expected<int, std::string>(std::unexpected(std::string(kNoCommandThread)))));
  EXPECT_EQ(std::string(kNoCommandThread), "客户端当前繁忙，暂时无法处理该请求，请稍后再试");
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(runtime.waiting_commands(), 0u);
  EXPECT_FALSE(held_done.load());
  gate.release();
  EXPECT_TRUE(eventually([&] { return held_done.load(); }));
  // The thread is there for the next body.
  std::atomic<bool> next{false};
  runtime.spawn_command(TaskContext::create(), [] { return 3; }, [&](auto r) { next = r == 3; });
  EXPECT_TRUE(eventually([&] { return next.load(); }));
}

// While a body waits for a thread, an outcome that becomes known (its session ended) settles it there and
// then, long before the wait limit: answered without running, or run at once without its thread (a body
// that reads its argument before it finds its session gone), and each only once however it races the
// thread that comes free. Bodies whose outcome is not known wait on.
TEST(RuntimeLanes, AWaitingBodyWhoseOutcomeBecomesKnownIsSettledWithoutItsThread) {
  Gate gate;
  Runtime runtime(Runtime::Limits{.command_threads = 1, .command_wait = 600s});
  test::OpenAtExit open{gate};
  runtime.spawn_command(TaskContext::create(), [&] { gate.wait(); }, [](auto) {});
  enum class Known { Answer, Unknown, RunHere };
  std::vector<Known> bodies = {Known::Answer, Known::Unknown, Known::Answer};
  bodies.insert(bodies.end(), 16, Known::RunHere);
  std::atomic<bool> ended{false};
  std::atomic<int> ran{0};
  std::mutex mutex;
  std::vector<std::string> answers;
  const auto answered = [&] {
    std::lock_guard lock(mutex);
    return answers.size();
  };
  for (const Known known : bodies) {
    runtime.spawn_command(
        TaskContext::create(), [&] { ++ran; return std::string("ran"); },
        [&](std::expected<std::string, std::string> r) {
          std::lock_guard lock(mutex);
          answers.push_back(r ? *r : r.error());
        },
        [&, known]() -> std::optional<KnownOutcome> {
          if (known == Known::Unknown || !ended) return std::nullopt;
          if (known == Known::RunHere) return KnownOutcome::run_at_once();
          return KnownOutcome::answer("SESSION_CANCELLED");
        });
  }
  std::this_thread::sleep_for(300ms);  // several looks at the waiting bodies
  EXPECT_EQ(answered(), 0u);
  ended = true;
  ASSERT_TRUE(eventually([&] { return answered() == bodies.size() - 1; }));
  EXPECT_EQ(runtime.waiting_commands(), 1u);
  EXPECT_EQ(ran.load(), 16);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(std::count(answers.begin(), answers.end(), "SESSION_CANCELLED"), 2);
    EXPECT_EQ(std::count(answers.begin(), answers.end(), "ran"), 16);
  }
  gate.release();
  ASSERT_TRUE(eventually([&] { return answered() == bodies.size(); }));
  EXPECT_EQ(ran.load(), 17);
  EXPECT_EQ(runtime.waiting_commands(), 0u);
}

// Settling at once races a thread that comes free: each body still runs or is answered once.
TEST(RuntimeLanes, ABodyRunAtOnceWhileItsThreadComesFreeRunsOnce) {
  for (int round = 0; round < 20; ++round) {
    Gate gate;
    Runtime runtime(Runtime::Limits{.command_threads = 1, .command_wait = 600s});
    test::OpenAtExit open{gate};
    runtime.spawn_command(TaskContext::create(), [&] { gate.wait(); }, [](auto) {});
    std::atomic<bool> ended{false};
    std::atomic<int> ran{0};
    std::atomic<int> answers{0};
    for (int i = 0; i < 8; ++i) {
      runtime.spawn_command(
          TaskContext::create(), [&] { ++ran; }, [&](auto) { ++answers; },
          [&]() -> std::optional<KnownOutcome> {
            if (!ended) return std::nullopt;
            return KnownOutcome::run_at_once();
          });
    }
    ended = true;
    gate.release();
    ASSERT_TRUE(eventually([&] { return answers.load() == 8; }));
    EXPECT_TRUE(eventually([&] { return runtime.waiting_commands() == 0; }));
    EXPECT_EQ(ran.load(), 8);
    EXPECT_EQ(answers.load(), 8);
  }
}

// A body whose thread cannot be started (the system has none to give: here a stack no system grants) is
// answered at once with the busy text.
TEST(RuntimeLanes, ABodyWhoseThreadCannotStartIsAnsweredAtOnce) {
  Runtime runtime(Runtime::Limits{.command_threads = 4, .command_stack_bytes = std::size_t{1} << 46});
  std::optional<std::expected<int, std::string>> answer;
  bool ran = false;
  runtime.spawn_command(TaskContext::create(), [&] { ran = true; return 1; },
                        [&](std::expected<int, std::string> r) { answer = std::move(r); });
  ASSERT_TRUE(answer.has_value()) << "not answered at once";
  EXPECT_EQ(*answer, (std::expected<int, std::string>(std::unexpected(std::string(kNoCommandThread)))));
  EXPECT_FALSE(ran);
  EXPECT_EQ(runtime.command_threads(), 0u);
}

// The account service's commands do not wait for the command threads, however many bodies hold them.
TEST(RuntimeLanes, TheAccountServicesCommandsHaveThreadsOfTheirOwn) {
  Gate gate;
  Runtime runtime(Runtime::Limits{.command_threads = 2, .command_wait = 600s, .account_threads = 2});
  test::OpenAtExit open{gate};
  for (int i = 0; i < 10; ++i) runtime.spawn_command(TaskContext::create(), [&] { gate.wait(); }, [](auto) {});
  std::atomic<bool> signed_out{false};
  runtime.spawn_account_command(TaskContext::create(), [] { return 1; }, [&](auto r) { signed_out = r == 1; });
  EXPECT_TRUE(eventually([&] { return signed_out.load(); })) << "an account command waited behind the others";
  gate.release();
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
    Runtime runtime(Runtime::Limits{.max_workers = 2, .command_threads = 1, .command_wait = 600s});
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
