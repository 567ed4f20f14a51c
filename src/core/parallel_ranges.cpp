#include "core/parallel_ranges.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace calvisk {

void run_ranges_in_parallel(std::size_t count, std::size_t items_per_thread, std::size_t most_threads,
                            const std::function<void(std::size_t first, std::size_t last)>& run) {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t threads = std::min({count / std::max<std::size_t>(1, items_per_thread), most_threads, cores});
  if (threads <= 1) {
    run(0, count);
    return;
  }
  const std::size_t share = (count + threads - 1) / threads;
  std::vector<std::exception_ptr> failures(threads);
  const auto run_share = [&](std::size_t t) {
    try {
      run(std::min(count, t * share), std::min(count, (t + 1) * share));
    } catch (...) {
      failures[t] = std::current_exception();
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(threads - 1);
  for (std::size_t t = 1; t < threads; ++t) {
    // A share whose thread cannot be started (the process is at its limit of threads, or of memory) runs
    // here: it takes longer, but no thread already started is left unjoined.
    try {
      helpers.emplace_back(run_share, t);
    } catch (...) {
      run_share(t);
    }
  }
  run_share(0);
  for (auto& helper : helpers) helper.join();
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

}  // namespace calvisk
