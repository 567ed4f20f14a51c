// A long run of items shared among threads: every item is run exactly once, whatever the count and
// however many threads share it, including counts that the thread count does not divide.
#include "core/parallel_ranges.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "support/child_answer.hpp"
#include "support/child_rights.hpp"

namespace calvisk {
namespace {

struct Ranges {
  std::vector<std::atomic<int>> runs;
  std::mutex mutex;
  std::set<std::pair<std::size_t, std::size_t>> ranges;
  std::set<std::thread::id> threads;

  explicit Ranges(std::size_t count) : runs(count) {}
};

TEST(ParallelRanges, EveryItemRunsOnceAndTheRangesAreContiguous) {
  struct Case {
    std::size_t count;
    std::size_t items_per_thread;
    std::size_t most_threads;
  };
  // Counts that 2, 3 and 4 threads leave a remainder of, above the sharing threshold, and the edges.
  const Case cases[] = {{0, 1, 4},     {1, 1, 4},     {7, 1, 4},      {7, 1, 2},    {11, 3, 3},
                        {2051, 512, 4}, {4099, 1024, 4}, {1023, 512, 4}, {1001, 1, 8}, {5, 100, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.count << " items, " << c.items_per_thread << " per thread, at most "
                                      << c.most_threads);
    Ranges seen(c.count);
    run_ranges_in_parallel(c.count, c.items_per_thread, c.most_threads, [&](std::size_t first, std::size_t last) {
      for (std::size_t i = first; i < last; ++i) seen.runs[i].fetch_add(1);
      std::lock_guard lock(seen.mutex);
      seen.ranges.emplace(first, last);
      seen.threads.insert(std::this_thread::get_id());
    });
    for (std::size_t i = 0; i < c.count; ++i) ASSERT_EQ(seen.runs[i].load(), 1) << "item " << i;
    std::size_t next = 0;
    for (const auto& [first, last] : seen.ranges) {
      EXPECT_EQ(first, next);
      next = last;
    }
    EXPECT_EQ(next, c.count);
    EXPECT_LE(seen.threads.size(), c.most_threads);
    if (c.count < 2 * c.items_per_thread) {
      EXPECT_EQ(seen.threads.size(), 1u) << "a short run stays on one thread";
    }
  }
}

TEST(ParallelRanges, AFailingRangeIsThrownAfterEveryRangeEnded) {
  std::atomic<std::size_t> done{0};
  const auto run = [&](std::size_t first, std::size_t last) {
    done += last - first;
    if (first == 0) throw std::runtime_error("first range");
  };
  EXPECT_THROW(run_ranges_in_parallel(1001, 1, 4, run), std::runtime_error);
  EXPECT_EQ(done.load(), 1001u);
}

// A process that may start no more threads (as a plain user whose processes and threads reach their
// limit): every range runs on the calling thread, and nothing is thrown at a caller that may hold a lock.
TEST(ParallelRanges, RangesWhoseThreadsCannotStartRunOnTheCaller) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core runs every range on the caller anyway";
  const auto share = [] {
    Ranges seen(2048);
    run_ranges_in_parallel(2048, 512, 4, [&](std::size_t first, std::size_t last) {
      std::lock_guard lock(seen.mutex);
      for (std::size_t i = first; i < last; ++i) ++seen.runs[i];
      seen.threads.insert(std::this_thread::get_id());
    });
    std::size_t once = 0;
    for (const auto& runs : seen.runs) once += runs.load() == 1 ? 1 : 0;
    return "items run once " + std::to_string(once) + ", threads " + std::to_string(seen.threads.size());
  };
  ASSERT_NE(share(), "items run once 2048, threads 1") << "with threads to be had, the run is shared";

  const auto no_threads = [] {
    const rlimit none{1, 1};
    return test::become_plain_user() && ::setrlimit(RLIMIT_NPROC, &none) == 0;
  };
  EXPECT_EQ(test::answer_in_child(no_threads, share), "items run once 2048, threads 1");
}

}  // namespace
}  // namespace calvisk
