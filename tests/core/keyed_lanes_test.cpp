// Jobs ordered by key: one key's jobs run one at a time in the order they came, other keys and jobs
// without a key run meanwhile, a turn carried past its job holds only its key (no thread), the threads
// stay within their bound, and finding a key never holds the caller.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/keyed_lanes.hpp"
#include "support/eventually.hpp"
#include "support/start_log.hpp"

namespace calvisk {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::Gate;

KeyedLanes::KeyOf key(std::string k) {
  return [k = std::move(k)] { return k; };
}

using Log = test::StartLog;

TEST(KeyedLanes, OneKeyRunsOneJobAtATimeInArrivalOrderWhileOtherKeysRun) {
  KeyedLanes lanes(8, 30s);
  Log log;
  Gate gate;
  std::atomic<int> done{0};
  for (int id = 0; id < 30; ++id) {
    lanes.submit(key("a"), [&, id](KeyedLanes::Turn) {
      log.enter(id);
      if (id == 0) gate.wait();  // the first holds the key while the rest queue behind it
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      log.leave();
      ++done;
    });
  }
  std::atomic<bool> other_key{false};
  std::atomic<bool> no_key{false};
  lanes.submit(key("b"), [&](KeyedLanes::Turn) { other_key = true; });
  lanes.submit(key(""), [&](KeyedLanes::Turn) { no_key = true; });
  EXPECT_TRUE(eventually([&] { return other_key.load() && no_key.load(); }, 20s)) << "waited behind key a";
  EXPECT_EQ(done, 0);
  gate.release();
  ASSERT_TRUE(eventually([&] { return done == 30; }));
  std::lock_guard lock(log.mutex);
  EXPECT_EQ(log.most, 1);
  std::vector<int> expected(30);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(log.started, expected);
}

// A job that keeps its turn (a question open for the user) lets its thread go: with one thread, another
// key still runs; its own key waits until the turn is dropped, and then runs in order.
TEST(KeyedLanes, AKeptTurnHoldsItsKeyButNoThread) {
  KeyedLanes lanes(1, 30s);
  std::mutex mutex;
  std::optional<KeyedLanes::Turn> kept;
  std::atomic<bool> first_done{false};
  lanes.submit(key("k"), [&](KeyedLanes::Turn turn) {
    std::lock_guard lock(mutex);
    kept.emplace(std::move(turn));
    first_done = true;
  });
  ASSERT_TRUE(eventually([&] { return first_done.load(); }));
  std::atomic<bool> same_key{false};
  std::atomic<bool> other_key{false};
  lanes.submit(key("k"), [&](KeyedLanes::Turn) { same_key = true; });
  lanes.submit(key("other"), [&](KeyedLanes::Turn) { other_key = true; });
  EXPECT_TRUE(eventually([&] { return other_key.load(); }, 20s)) << "the kept turn held the only thread";
  EXPECT_FALSE(same_key) << "ran while the key's turn was still kept";

  // The rest of the kept job runs with its turn; the key's next job only after that rest lets go.
  Gate rest_gate;
  std::atomic<bool> rest_ran{false};
  {
    std::lock_guard lock(mutex);
    lanes.resume(std::move(*kept), [&](KeyedLanes::Turn) {
      rest_ran = true;
      rest_gate.wait();
    });
    kept.reset();
  }
  EXPECT_TRUE(eventually([&] { return rest_ran.load(); }));
  EXPECT_FALSE(same_key) << "ran beside the rest of the job before it";
  rest_gate.release();
  EXPECT_TRUE(eventually([&] { return same_key.load(); }));
}

TEST(KeyedLanes, JobsStayWithinTheThreadBound) {
  KeyedLanes lanes(3, 30s);
  Log log;
  Gate gate;
  std::atomic<int> done{0};
  for (int id = 0; id < 12; ++id) {
    lanes.submit(key(id % 2 ? "" : "k" + std::to_string(id)), [&, id](KeyedLanes::Turn) {
      log.enter(id);
      gate.wait();
      log.leave();
      ++done;
    });
  }
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(log.mutex);
    return log.running >= 3;
  }));
  std::this_thread::sleep_for(50ms);  // a fourth would have started by now; the check below is the bound
  {
    std::lock_guard lock(log.mutex);
    EXPECT_EQ(log.most, 3);
  }
  gate.release();
  ASSERT_TRUE(eventually([&] { return done == 12; }));
  std::lock_guard lock(log.mutex);
  EXPECT_EQ(log.most, 3);
}

// The key is found off the caller's thread, in the order the calls came: a slow key holds neither the
// caller nor the order of the calls behind it.
TEST(KeyedLanes, KeysAreFoundOffTheCallersThreadInArrivalOrder) {
  KeyedLanes lanes(4, 30s);
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  std::atomic<bool> key_found{false};
  std::vector<int> order;
  std::atomic<int> done{0};
  lanes.submit([&] {
    // Bounded, so that a caller that waited for it fails the test instead of hanging it.
    std::unique_lock lock(mutex);
    cv.wait_for(lock, 5s, [&] { return released; });
    key_found = true;
    return std::string("k");
  }, [&](KeyedLanes::Turn) {
    std::lock_guard lock(mutex);
    order.push_back(0);
    ++done;
  });
  lanes.submit(key("k"), [&](KeyedLanes::Turn) {
    std::lock_guard lock(mutex);
    order.push_back(1);
    ++done;
  });
  EXPECT_FALSE(key_found) << "the caller waited for the key";
  {
    std::lock_guard lock(mutex);
    released = true;
    cv.notify_all();
  }
  ASSERT_TRUE(eventually([&] { return done == 2; }));
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
}

TEST(KeyedLanes, JobsHandedOverStillRunWhenTheLanesGo) {
  std::atomic<int> ran{0};
  {
    KeyedLanes lanes(2, 30s);
    for (int i = 0; i < 20; ++i) {
      lanes.submit(key(i % 3 ? "k" : ""), [&](KeyedLanes::Turn) {
        std::this_thread::sleep_for(1ms);
        ++ran;
      });
    }
  }
  EXPECT_EQ(ran, 20);
}

}  // namespace
}  // namespace calvisk
