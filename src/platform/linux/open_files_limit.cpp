/*
 * Raises the soft open-files limit to the hard one and keeps the value it found in a lock-free
 * atomic, so that a child between fork and exec can put that value back.
 */
#include "platform/linux/open_files_limit.hpp"

#include <sys/resource.h>

#include <atomic>

namespace calvisk {

namespace {

// RLIM_INFINITY while nothing was raised: a soft limit below the hard one is never infinite.
std::atomic<rlim_t> found_soft_limit{RLIM_INFINITY};
static_assert(std::atomic<rlim_t>::is_always_lock_free, "read between fork and exec");

}  // namespace

void raise_open_files_limit() {
  rlimit limit{};
  // When the soft limit already equals the hard one, found_soft_limit stays RLIM_INFINITY and
  // restoring does nothing.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlim_t found = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) found_soft_limit.store(found);
}

void restore_open_files_limit_for_exec() noexcept {
  const rlim_t found = found_soft_limit.load(std::memory_order_relaxed);
  if (found == RLIM_INFINITY) return;
  rlimit limit{};
  // A soft limit that is already at or below the found one is left as it is.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur <= found) return;
  limit.rlim_cur = found;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace calvisk
