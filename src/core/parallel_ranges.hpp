#pragma once
// Sharing a long run of independent items among a few threads, each with its own contiguous range.
#include <cstddef>
#include <functional>

namespace calvisk {

// Calls run(first, last) over [0, count) in contiguous ranges: on this thread alone below
// items_per_thread items, else on up to most_threads threads (this one among them, never more than the
// cores). Returns once every range is done; the first exception a range threw is thrown again here. A range
// whose thread cannot be started runs on this thread.
void run_ranges_in_parallel(std::size_t count, std::size_t items_per_thread, std::size_t most_threads,
                            const std::function<void(std::size_t first, std::size_t last)>& run);

}  // namespace calvisk
