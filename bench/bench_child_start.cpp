// What starting a program costs while the client holds much memory. With GIB GiB of this process's memory
// touched (4 KiB pages, as the client's heap), it starts /bin/true through start_child STARTS times and
// measures, each round:
//
//   start_ms             how long start_child takes, until the program runs
//   pass_after_start_ms  a pass that writes every page of that memory, right after the start (a fork leaves
//                        every page copy-on-write, so that each write faults)
//   pass_ms              the same pass with no start before it
//
// Usage: bench_child_start GIB [STARTS]
// Prints one line: gib=GIB starts=STARTS start_ms=... pass_after_start_ms=... pass_ms=... (medians)
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/linux/posix_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kPage = 4096;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

// Writes every page once; answers how long that took.
double pass(unsigned char* memory, std::size_t size) {
  const auto start = Clock::now();
  for (std::size_t at = 0; at < size; at += kPage) memory[at] = static_cast<unsigned char>(memory[at] + 1);
  // Keeps the writes from being dropped as unused.
  asm volatile("" : : "r"(memory) : "memory");
  return ms_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s GIB [STARTS]\n", argv[0]);
    return 2;
  }
  const std::size_t gib = std::strtoull(argv[1], nullptr, 10);
  const int starts = argc > 2 ? std::atoi(argv[2]) : 21;
  const std::size_t size = gib << 30;

  unsigned char* memory = nullptr;
  if (size > 0) {
    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
      std::perror("mmap");
      return 1;
    }
    memory = static_cast<unsigned char*>(mapped);
    // The client's heap is in small pages; a huge page would make a fork's copy 512 times cheaper.
    ::madvise(memory, size, MADV_NOHUGEPAGE);
    std::memset(memory, 1, size);
  }

  calvisk::ChildPlan plan;
  plan.program = "/bin/true";
  plan.argv = {"/bin/true"};
  plan.null_stdin = true;

  std::vector<double> start_ms;
  std::vector<double> pass_after_start_ms;
  std::vector<double> pass_ms;
  for (int i = 0; i < starts; ++i) {
    pass_ms.push_back(pass(memory, size));
    const auto start = Clock::now();
    const auto started = calvisk::start_child(plan);
    start_ms.push_back(ms_since(start));
    if (!started) {
      std::fprintf(stderr, "start_child: %s\n", std::strerror(started.error()));
      return 1;
    }
    while (::waitpid(*started, nullptr, 0) < 0 && errno == EINTR) {
    }
    pass_after_start_ms.push_back(pass(memory, size));
  }
  std::printf("gib=%zu starts=%d start_ms=%.3f pass_after_start_ms=%.1f pass_ms=%.1f\n", gib, starts,
              median(start_ms), median(pass_after_start_ms), median(pass_ms));
  return 0;
}
