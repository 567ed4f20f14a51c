/*
 * Checks how Guarded<T> grants access to its value: with() runs a callable under the lock and
 * hands its result back by value inside std::expected<..., GuardBroken>, and lock() yields an
 * expected guard. Only an exception that leaves a critical section marks the object broken,
 * whether it comes from a with() callable or unwinds a held guard. After that, every later lock()
 * and with() returns GuardBroken, and so does a thread that was already waiting for the lock.
 */
#include "core/guarded.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace calvisk {
namespace {

TEST(Guarded, WithRunsUnderTheLockAndReturnsByValue) {
  Guarded<std::vector<int>> values(std::vector<int>{1, 2});
  EXPECT_EQ(values.with([](std::vector<int>& v) { return v.size(); }), 2u);
  // A void callable still produces an expected, and has_value() tells that the section ran.
  EXPECT_TRUE(values.with([](std::vector<int>& v) { v.push_back(3); }).has_value());
  // A reference answer is copied out, so nothing escapes the lock.
  auto first = values.with([](std::vector<int>& v) -> int& { return v.front(); });
  // The int& returned by the callable decays to a plain int held in the expected, so no reference
  // to the guarded vector outlives the lock.
  static_assert(std::is_same_v<decltype(first), std::expected<int, GuardBroken>>);
  EXPECT_EQ(first, 1);
  auto guard = values.lock();
  ASSERT_TRUE(guard);
  // The 3 comes from the push_back made through with() earlier in this test.
  EXPECT_EQ((*guard)->size(), 3u);
  EXPECT_FALSE(values.is_broken());
}

// Every way a critical section can end badly, and the ways it ends well.
TEST(Guarded, BrokenOnlyWhenAnExceptionLeavesTheSection) {
  // Each case runs a section against a fresh Guarded<int> and states whether the object must end
  // up broken.
  struct Case {
    const char* name;
    std::function<void(Guarded<int>&)> section;
    bool broken;
  };
  const std::vector<Case> cases = {
      {"with returns", [](Guarded<int>& g) { (void)g.with([](int& v) { v = 2; }); }, false},
      {"guard released", [](Guarded<int>& g) { auto guard = g.lock(); **guard = 2; }, false},
      {"with throws",
       [](Guarded<int>& g) {
         EXPECT_THROW((void)g.with([](int&) -> int { throw std::runtime_error("half done"); }), std::runtime_error);
       },
       true},
      {"throw under a guard",
       [](Guarded<int>& g) {
         try {
           auto guard = g.lock();
           **guard = 2;
           throw std::logic_error("mid-update");
         } catch (const std::logic_error&) {
         }
       },
       true},
      {"exception caught inside the section",
       [](Guarded<int>& g) {
         // The exception is thrown and caught while the guard is held but never leaves the
         // section, so nothing breaks.
         auto guard = g.lock();
         try {
           throw std::runtime_error("handled");
         } catch (const std::runtime_error&) {
         }
       },
       false},
      {"guard taken and dropped during unwinding elsewhere",
       [](Guarded<int>& g) {
         // This destructor locks and unlocks while an unrelated exception is in flight; the
         // section itself ends normally, so it must not count as broken.
         struct TouchOnUnwind {
           Guarded<int>& g;
           ~TouchOnUnwind() { auto guard = g.lock(); }
         };
         try {
           TouchOnUnwind touch{g};
           throw std::runtime_error("unrelated");
         } catch (const std::runtime_error&) {
         }
       },
       false},
      {"test hook", [](Guarded<int>& g) { g.break_for_test(); }, true},
  };
  for (const auto& c : cases) {
    Guarded<int> g(1);
    c.section(g);
    EXPECT_EQ(g.is_broken(), c.broken) << c.name;
    if (c.broken) {
      // Every later lock reports it, not just the next.
      for (int i = 0; i < 3; ++i) {
        auto guard = g.lock();
        ASSERT_FALSE(guard.has_value()) << c.name;
        EXPECT_EQ(guard.error(), GuardBroken{}) << c.name;
        EXPECT_FALSE(g.with([](int& v) { return v; }).has_value()) << c.name;
      }
    } else {
      EXPECT_TRUE(g.with([](int& v) { return v; }).has_value()) << c.name;
    }
  }
}

TEST(Guarded, AThreadWaitingForTheLockSeesTheBreak) {
  Guarded<std::string> state("signed in");
  std::atomic<bool> waiter_started{false};
  // This starts as true, so a waiter that wrongly got the lock would leave a value here and fail
  // the check below.
  std::expected<bool, GuardBroken> waiter_result = true;
  std::thread waiter;
  try {
    auto guard = state.lock();
    ASSERT_TRUE(guard);
    waiter = std::thread([&] {
      waiter_started = true;
      waiter_result = state.with([](std::string&) { return true; });
    });
    while (!waiter_started) std::this_thread::yield();
    throw std::runtime_error("lost the session half-way");
  } catch (const std::runtime_error&) {
  }
  waiter.join();
  EXPECT_FALSE(waiter_result.has_value());
  // And threads that come later see it too.
  std::thread([&] { EXPECT_TRUE(state.is_broken()); EXPECT_FALSE(state.lock().has_value()); }).join();
}

}  // namespace
}  // namespace calvisk
