// Jobs ordered by key: one key's jobs run one at a time in the order they came, other keys and jobs
// without a key run meanwhile, a turn carried past its job holds only its key (no thread), the threads
// stay within their bound, finding a key never holds the caller and a key that cannot be found drops no
// job, a key whose last turn is gone is free at once, and a turn outliving the lanes starts nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <stdexcept>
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

// A key function that throws holds nothing up: its job runs (without a key), one line says why, and the
// lanes go on finding keys for the calls after it.
TEST(KeyedLanes, AKeyThatCannotBeFoundStillRunsItsJobWithOneLineOnStandardError) {
  struct Case {
    const char* name;
    std::function<std::string()> key_of;
    std::string line;
  };
  const Case cases[] = {
      {"a standard exception", [] () -> std::string { throw std::runtime_error("bad arguments"); },
       "calvisk: task failed: bad arguments\n"},
      {"anything else", [] () -> std::string { throw 7; },
       "calvisk: task failed: unknown exception while finding a key\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyedLanes lanes(2, 30s);
    std::atomic<bool> ran{false};
    std::atomic<bool> next_ran{false};
    ::testing::internal::CaptureStderr();
    lanes.submit([&] { return c.key_of(); }, [&](KeyedLanes::Turn) { ran = true; });
    lanes.submit(key("k"), [&](KeyedLanes::Turn) { next_ran = true; });
    const bool both = eventually([&] { return ran.load() && next_ran.load(); });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(both) << "ran: " << ran << ", the next call ran: " << next_ran;
    EXPECT_EQ(err, c.line);
  }
}

// A turn dropped after the lanes are gone starts nothing: the job queued behind it is dropped unrun, and
// its captures with it.
TEST(KeyedLanes, ATurnDroppedAfterTheLanesAreGoneStartsNothing) {
  std::mutex mutex;
  std::optional<KeyedLanes::Turn> kept;
  std::atomic<bool> second_ran{false};
  auto token = std::make_shared<int>(0);
  {
    KeyedLanes lanes(2, 30s);
    lanes.submit(key("k"), [&](KeyedLanes::Turn turn) {
      std::lock_guard lock(mutex);
      kept.emplace(std::move(turn));
    });
    lanes.submit(key("k"), [&second_ran, token](KeyedLanes::Turn) { second_ran = true; });
  }  // the first job has ended and kept its turn; the second waits for the key
  EXPECT_EQ(token.use_count(), 2) << "the waiting job is no longer queued";
  {
    std::lock_guard lock(mutex);
    ASSERT_TRUE(kept.has_value());
    kept.reset();
  }
  EXPECT_FALSE(second_ran);
  EXPECT_EQ(token.use_count(), 1) << "the job dropped unrun still holds its captures";
}

// However the last turn of a key goes, the key is free: the next job on it starts at once. (The bound of
// `eventually` only turns a key left held into a failure instead of a hang.)
TEST(KeyedLanes, AKeyIsFreeAgainOnceItsLastTurnIsGone) {
  enum class Way { EndsWithItsJob, ReleasedByItsJob, KeptThenDropped, KeptThenReplaced, ResumedThenEnded };
  const std::pair<Way, const char*> ways[] = {
      {Way::EndsWithItsJob, "the turn ends with its job"},
      {Way::ReleasedByItsJob, "the job releases its turn"},
      {Way::KeptThenDropped, "a kept turn is dropped"},
      {Way::KeptThenReplaced, "a kept turn is replaced by an empty one"},
      {Way::ResumedThenEnded, "a kept turn ends with the rest of its job"},
  };
  for (const auto& [way, name] : ways) {
    SCOPED_TRACE(name);
    KeyedLanes lanes(2, 30s);
    std::mutex mutex;
    std::optional<KeyedLanes::Turn> kept;
    auto token = std::make_shared<int>(0);
    const bool keeps = way == Way::KeptThenDropped || way == Way::KeptThenReplaced || way == Way::ResumedThenEnded;
    lanes.submit(key("k"), [&, way, keeps, token](KeyedLanes::Turn turn) {
      if (way == Way::ReleasedByItsJob) turn.release();
      if (keeps) {
        std::lock_guard lock(mutex);
        kept.emplace(std::move(turn));
      }
    });
    // The job and its captures are gone: whatever it did with its turn is done.
    ASSERT_TRUE(eventually([&] { return token.use_count() == 1; }));
    if (keeps) {
      std::lock_guard lock(mutex);
      ASSERT_TRUE(kept.has_value());
      if (way == Way::KeptThenDropped) kept->release();
      if (way == Way::KeptThenReplaced) *kept = KeyedLanes::Turn();
      if (way == Way::ResumedThenEnded) lanes.resume(std::move(*kept), [token](KeyedLanes::Turn) {});
    }
    ASSERT_TRUE(eventually([&] { return token.use_count() == 1; }));

    std::atomic<bool> next_ran{false};
    lanes.submit(key("k"), [&](KeyedLanes::Turn) { next_ran = true; });
    ASSERT_TRUE(eventually([&] { return next_ran.load(); })) << "the key stayed held with nothing left on it";
  }
}

}  // namespace
}  // namespace calvisk
