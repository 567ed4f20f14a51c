#pragma once
// Records jobs as they run: how many ran at most at once, and the order in which they started.
#include <algorithm>
#include <mutex>
#include <vector>

namespace calvisk::test {

struct StartLog {
  std::mutex mutex;
  int running = 0;
  int most = 0;
  std::vector<int> started;

  void enter(int id) {
    std::lock_guard lock(mutex);
    most = std::max(most, ++running);
    started.push_back(id);
  }
  void leave() {
    std::lock_guard lock(mutex);
    --running;
  }
};

}  // namespace calvisk::test
