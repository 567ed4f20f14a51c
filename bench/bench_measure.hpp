#pragma once
// Wall time and peak memory as the benchmark programs report them.
#include <sys/resource.h>

#include <chrono>

namespace calvisk::bench {

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The process's peak resident set so far.
inline long peak_rss_kib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

inline double peak_rss_mib() { return static_cast<double>(peak_rss_kib()) / 1024.0; }

}  // namespace calvisk::bench
