/*
 * Exercises the task runtime through its public calls. spawn, spawn_then and spawn_blocking run
 * bodies on pool threads, and join on a handle yields a std::expected; a thrown exception becomes
 * an error result plus one stderr line. A TaskContext travels with each task. Waits such as
 * sleep_for, CountingSemaphore::acquire and a handle's join answer Stopped once that context is
 * cancelled or a pushed stop check turns true. Several tests hold pool threads in a Gate that
 * opens only at the end, so the property under test is checked while those threads stay busy.
 */
#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/task_context.hpp"
#include "support/eventually.hpp"

namespace calvisk {
namespace {

using namespace std::chrono_literals;
using test::eventually;

using test::Gate;

TEST(Runtime, TaskResultsBecomeExpectedValues) {
  Runtime runtime;
  // A plain return value arrives as the value of the expected. A body may also take TaskContext&,
  // and it gets the task's context.
  EXPECT_EQ(runtime.spawn([] { return 42; }).join(), 42);
  EXPECT_EQ(runtime.spawn([](TaskContext&) { return std::string("ctx"); }).join(), "ctx");
  // A void body joins as an expected that holds a value, so has_value is the success test.
  EXPECT_TRUE(runtime.spawn([] {}).join().has_value());
  // A body that already answers with expected is not wrapped twice.
  auto ok = runtime.spawn([]() -> std::expected<int, std::string> { return 7; }).join();
  EXPECT_EQ(ok, 7);
  // The body's own unexpected error comes back as the join's error, unchanged.
  auto failed = runtime.spawn([]() -> std::expected<int, std::string> { return std::unexpected("E1: no"); }).join();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "E1: no");
}

TEST(Runtime, EscapingExceptionIsOneStderrLineAndTheErrorResult) {
  struct Case {
    std::function<int()> body;
    std::string error;
    std::string line;
  };
  // Each case pairs a thrown object with its expected error and stderr line. A newline in the
  // message becomes a space only in the stderr line, while the error result keeps it. A throw that
  // is not a std::exception, such as an int, reports unknown exception.
  const std::vector<Case> cases = {
      {[]() -> int { throw std::runtime_error("disk gone"); }, "disk gone", "calvisk: task failed: disk gone\n"},
      {[]() -> int { throw std::runtime_error("two\nlines"); }, "two\nlines", "calvisk: task failed: two lines\n"},
      {[]() -> int { throw 17; }, "unknown exception", "calvisk: task failed: unknown exception\n"},
  };
  Runtime runtime;
  for (const auto& c : cases) {
    // Capture starts and ends around a single join, so each case sees only its own task's line.
    // The test relies on that line being written before join returns.
    testing::internal::CaptureStderr();
    auto result = runtime.spawn(c.body).join();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(result.has_value()) << c.error;
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(err, c.line);
  }
}

TEST(Runtime, CompletionCallbackGetsTheResultOnTheWorker) {
  std::mutex mutex;
  std::vector<std::expected<int, std::string>> answers;
  std::vector<bool> had_context;
  Runtime runtime;
  // Runs on the worker after the body and pushes under the mutex, because the two callbacks may
  // run at once on different workers. It also records whether a task context was current where it
  // ran.
  auto record = [&](std::expected<int, std::string> r) {
    std::lock_guard lock(mutex);
    answers.push_back(std::move(r));
    had_context.push_back(TaskContext::current() != nullptr);
  };
  runtime.spawn_then([] { return 5; }, record);
  // Only the throwing task is captured, so its failure line stays out of the test output. The
  // capture is read once both answers have arrived.
  testing::internal::CaptureStderr();
  runtime.spawn_then([]() -> int { throw std::runtime_error("bad"); }, record);
  // No handle is joined here, so the test polls until both callbacks have recorded.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return answers.size() == 2;
  }));
  testing::internal::GetCapturedStderr();
  std::lock_guard lock(mutex);
  int values = 0;
  int errors = 0;
  // Callbacks may finish in either order, so answers are counted by kind rather than compared by
  // position.
  for (const auto& a : answers) {
    if (a) {
      EXPECT_EQ(*a, 5);
      ++values;
    } else {
      EXPECT_EQ(a.error(), "bad");
      ++errors;
    }
  }
  EXPECT_EQ(values, 1);
  EXPECT_EQ(errors, 1);
  // Both callbacks saw a current context, which shows they ran inside the task and not on the test
  // thread.
  EXPECT_EQ(had_context, (std::vector<bool>{true, true}));
}

TEST(Runtime, BlockedTasksDoNotStarveANewOne) {
  Gate gate;
  Runtime runtime;
  std::vector<TaskHandle<void>> blocked;
  // A hundred tasks each occupy a pool thread inside gate.wait until the gate opens after the join
  // below.
  for (int i = 0; i < 100; ++i) blocked.push_back(runtime.spawn([&] { gate.wait(); }));
  // The join below waits through this context, whose stop check turns true after 30 s. If the
  // fresh task were starved, the join would give up with an error instead of hanging the suite.
  auto waiter = TaskContext::create();
  auto give_up = waiter->push_stop([deadline = std::chrono::steady_clock::now() + 30s] {
    return std::chrono::steady_clock::now() > deadline;
  });
  auto fresh = runtime.spawn([] { return 1; }).join(*waiter);
  gate.release();
  ASSERT_TRUE(fresh.has_value()) << "a new task waited behind blocked ones";
  EXPECT_EQ(*fresh, 1);
  for (auto& h : blocked) EXPECT_TRUE(h.join().has_value());
  // To serve the fresh task, the pool must have grown to at least one thread per blocked task.
  EXPECT_GE(runtime.worker_threads(), 100u);
}

TEST(Runtime, IdleThreadsRetire) {
  // With idle_retire at 10 ms, threads left without work exit quickly, so both pools can shrink to
  // zero.
  Runtime runtime(Runtime::Limits{.max_workers = 8, .max_blocking = 4, .idle_retire = 10ms});
  ASSERT_TRUE(runtime.spawn([] {}).join());
  ASSERT_TRUE(runtime.spawn_blocking([] {}).join());
  EXPECT_TRUE(eventually([&] { return runtime.worker_threads() == 0 && runtime.blocking_threads() == 0; }));
  // And the pool grows again afterwards.
  EXPECT_EQ(runtime.spawn([] { return 3; }).join(), 3);
}

TEST(Runtime, CapQueuesWorkInsteadOfFailing) {
  // With two workers, twenty tasks must queue for the two threads; the 30 s idle_retire keeps any
  // thread from retiring mid-test.
  Runtime runtime(Runtime::Limits{.max_workers = 2, .max_blocking = 1, .idle_retire = 30'000ms});
  std::vector<TaskHandle<int>> handles;
  for (int i = 0; i < 20; ++i) handles.push_back(runtime.spawn([i] { return i; }));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(handles[i].join(), i);
  // However many tasks queued, the worker count never went above the cap of 2.
  EXPECT_LE(runtime.worker_threads(), 2u);
}

TEST(Runtime, CurrentContextInsideTasksAndNullOutside) {
  Runtime runtime;
  EXPECT_EQ(TaskContext::current(), nullptr);
  // The task returns the pointer it sees as current, which must equal the context the handle
  // exposes.
  auto handle = runtime.spawn([] { return TaskContext::current(); });
  auto* own = handle.context().get();
  EXPECT_EQ(handle.join(), own);

  // Blocking work handed over by a task runs under the task's context, implicitly or explicitly.
  auto outer = runtime.spawn([&runtime](TaskContext& ctx) {
    // With no context passed, blocking work spawned inside a task inherits that task's context.
    auto implicit = runtime.spawn_blocking([] { return TaskContext::current(); }).join();
    // The overload taking a context runs the body with exactly that context as its argument.
    auto explicit_ctx = runtime.spawn_blocking(ctx, [](TaskContext& inner) { return &inner; }).join();
    return implicit == &ctx && explicit_ctx == &ctx;
  });
  EXPECT_EQ(outer.join(), true);

  // Off a task, blocking work gets a context of its own.
  auto alone = runtime.spawn_blocking([] { return TaskContext::current(); });
  auto* alone_ctx = alone.context().get();
  EXPECT_EQ(alone.join(), alone_ctx);
  EXPECT_NE(alone_ctx, nullptr);
  EXPECT_EQ(TaskContext::current(), nullptr);
}

TEST(Runtime, EmptyHandleJoinsAsError) {
  Runtime runtime;
  auto handle = runtime.spawn([] { return 1; });
  EXPECT_EQ(handle.join(), 1);
  // join consumes the handle: the handle turns invalid, and a second join reports kTaskHandleEmpty
  // rather than the value again.
  EXPECT_FALSE(handle.valid());
  auto again = handle.join();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), kTaskHandleEmpty);
}

// Every wait a task can make, each blocked for far longer than any test run.
struct BlockingWait {
  const char* name;
  // The wait to run inside a task; it answers Done or Stopped.
  std::function<WaitResult(TaskContext&)> wait;
};

// Builds one wait of each kind. They capture the runtime, the semaphore and the gate by reference,
// so callers must keep those alive while the waits run. With a zero-permit semaphore, a closed
// gate and a 24 h sleep, only a stop can end them.
std::vector<BlockingWait> blocking_waits(Runtime& runtime, CountingSemaphore& empty, Gate& gate) {
  return {
      {"sleep", [](TaskContext& ctx) { return sleep_for(ctx, 24h); }},
      {"acquire",
       [&empty](TaskContext& ctx) { return empty.acquire(ctx) ? WaitResult::Done : WaitResult::Stopped; }},
      {"join",
       [&runtime, &gate](TaskContext& ctx) {
         // This inner blocking task stays in the gate after the cancelled join returns, which is
         // why the gate opens only after all cases.
         auto blocked = runtime.spawn_blocking([&gate] { gate.wait(); });
         return blocked.join(ctx) ? WaitResult::Done : WaitResult::Stopped;
       }},
  };
}

TEST(Runtime, CancelStopsEveryWait) {
  // Declared before the runtime so that they outlive its tasks, which may still be leaving the gate.
  CountingSemaphore empty(0);
  Gate gate;
  Runtime runtime;
  for (const auto& w : blocking_waits(runtime, empty, gate)) {
    std::atomic<bool> started{false};
    auto handle = runtime.spawn([&](TaskContext& ctx) {
      started = true;
      return w.wait(ctx);
    });
    // The cancel is sent only once the body has started, so it interrupts the wait itself and not
    // a task that has not yet run.
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    handle.context()->cancel();
    EXPECT_EQ(handle.join(), WaitResult::Stopped) << w.name;
  }
  // A cancelled acquire must leave no waiter behind in the semaphore's queue.
  EXPECT_EQ(empty.waiting(), 0u);
  gate.release();
}

TEST(Runtime, PushedCheckStopsEveryWait) {
  // Declared before the runtime so that they outlive its tasks, which may still be leaving the gate.
  CountingSemaphore empty(0);
  Gate gate;
  Runtime runtime;
  for (const auto& w : blocking_waits(runtime, empty, gate)) {
    std::atomic<bool> signed_out{false};
    std::atomic<bool> started{false};
    auto handle = runtime.spawn([&](TaskContext& ctx) {
      // The scope removes the check when the body returns. The check reads signed_out by
      // reference, and signed_out lives until the join below returns.
      auto scope = ctx.push_stop([&] { return signed_out.load(); });
      started = true;
      const WaitResult result = w.wait(ctx);
      // The check is polled, not a cancel: it still answers, but the context is not cancelled for good.
      return std::make_pair(result, ctx.cancelled());
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    signed_out = true;
    // The answer is Stopped, with cancelled() false: a pushed check interrupts waits without
    // marking the context cancelled.
    EXPECT_EQ(handle.join(), std::make_pair(WaitResult::Stopped, false)) << w.name;
  }
  gate.release();
}

TEST(Runtime, StoppedJoinLeavesTheWorkRunning) {
  Gate gate;
  std::atomic<bool> finished{false};
  Runtime runtime;
  auto waiter = TaskContext::create();
  auto work = runtime.spawn_blocking([&] {
    gate.wait();
    finished = true;
  });
  // With the waiter cancelled beforehand, the join fails at once and still spends the handle,
  // while the blocking work runs on until the gate opens.
  waiter->cancel();
  EXPECT_FALSE(work.join(*waiter).has_value());
  EXPECT_FALSE(work.valid());
  gate.release();
  EXPECT_TRUE(eventually([&] { return finished.load(); }));
}

TEST(Runtime, FinishedWaitsAnswerDone) {
  auto ctx = TaskContext::create();
  // A wait that completes under a live context answers Done. After cancel, even a 1 ms sleep
  // answers Stopped.
  EXPECT_EQ(sleep_for(*ctx, 1ms), WaitResult::Done);
  Runtime runtime;
  auto handle = runtime.spawn([] { return 9; });
  auto joined = handle.join(*ctx);
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(*joined, 9);
  ctx->cancel();
  EXPECT_EQ(sleep_for(*ctx, 1ms), WaitResult::Stopped);
}

TEST(TaskContext, StopScopesNest) {
  auto ctx = TaskContext::create();
  bool a = false;
  bool b = false;
  EXPECT_FALSE(ctx->stop_requested());
  {
    // stop_requested is true when any check still in scope returns true; a check stops counting
    // once its scope ends.
    auto outer = ctx->push_stop([&] { return a; });
    {
      auto inner = ctx->push_stop([&] { return b; });
      b = true;
      EXPECT_TRUE(ctx->stop_requested());
    }
    EXPECT_FALSE(ctx->stop_requested()) << "the inner check outlived its scope";
    a = true;
    EXPECT_TRUE(ctx->stop_requested());
    // A moved scope pops once, when its last owner ends.
    auto moved = std::move(outer);
  }
  // Once the moved-to scope ends, the outer check is gone, and nothing is requested any more.
  EXPECT_FALSE(ctx->stop_requested());
  // Stop checks never set the cancelled flag.
  EXPECT_FALSE(ctx->cancelled());
}

TEST(TaskContext, CancelCheckFollowsTheContext) {
  auto ctx = TaskContext::create();
  // The check reads the context's state on each call, so it follows scopes and cancel made after
  // it was taken.
  CancelCheck check = ctx->cancel_check();
  EXPECT_FALSE(check());
  bool flag = true;
  {
    auto scope = ctx->push_stop([&] { return flag; });
    EXPECT_TRUE(check());
  }
  EXPECT_FALSE(check());
  ctx->cancel();
  EXPECT_TRUE(check());
  // The check holds its own reference to the context, so it still answers after the last outside
  // pointer is dropped.
  ctx.reset();
  EXPECT_TRUE(check()) << "the check keeps its context alive";
}

TEST(TaskContext, LocalsAreOnePerTypeAndContext) {
  struct Scopes {
    std::vector<int> stack;
  };
  auto first = TaskContext::create();
  auto second = TaskContext::create();
  first->local<Scopes>().stack.push_back(1);
  first->local<int>() = 5;
  EXPECT_EQ(first->local<Scopes>().stack, std::vector<int>{1});
  EXPECT_EQ(first->local<int>(), 5);
  // Locals are kept per context: the second context's untouched locals read as an empty vector and
  // 0.
  EXPECT_TRUE(second->local<Scopes>().stack.empty());
  EXPECT_EQ(second->local<int>(), 0);
}

TEST(CountingSemaphore, PermitsReturnOnDestruction) {
  CountingSemaphore sem(2);
  auto ctx = TaskContext::create();
  {
    auto a = sem.acquire(*ctx);
    // try_acquire takes a permit without waiting; it is empty when none is free.
    auto b = sem.try_acquire();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(sem.available(), 0u);
    EXPECT_FALSE(sem.try_acquire());
    // Resetting a permit hands it back at once.
    b.reset();
    EXPECT_EQ(sem.available(), 1u);
    auto c = std::move(*a);  // moving hands the permit over, it does not release it
    EXPECT_EQ(sem.available(), 1u);
  }
  EXPECT_EQ(sem.available(), 2u);
  ctx->cancel();
  // A cancelled context makes acquire fail even though both permits are free, and the count stays
  // 2.
  EXPECT_FALSE(sem.acquire(*ctx)) << "a stopped context takes no permit";
  EXPECT_EQ(sem.available(), 2u);
}

TEST(CountingSemaphore, WaitersAreServedInArrivalOrder) {
  CountingSemaphore sem(1);
  Runtime runtime;
  auto holder_ctx = TaskContext::create();
  // The holder keeps the only permit, so every spawned waiter must queue.
  auto held = sem.acquire(*holder_ctx);
  ASSERT_TRUE(held);
  std::mutex mutex;
  std::vector<int> order;
  std::vector<TaskHandle<void>> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.push_back(runtime.spawn([&, i](TaskContext& ctx) {
      auto permit = sem.acquire(ctx);
      std::lock_guard lock(mutex);
      order.push_back(permit ? i : -1);
    }));
    // Queue them one at a time so that arrival order is known.
    ASSERT_TRUE(eventually([&] { return sem.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  // A newcomer cannot overtake the queue.
  EXPECT_FALSE(sem.try_acquire());
  // Releasing the held permit starts the hand-off. Each waiter drops its permit when its body
  // ends, passing it to the next one in line.
  held.reset();
  for (auto& w : waiters) ASSERT_TRUE(w.join());
  // Waiters queued one at a time in index order, so serving in arrival order yields 0 to 4 with no
  // -1.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(sem.available(), 1u);
}

}  // namespace
}  // namespace calvisk
