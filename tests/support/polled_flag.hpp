#pragma once
// A stop check that a test raises right after a wait has polled it, so that the wait must sleep a whole
// poll interval before it can see the stop: the time it takes is the interval, not a lucky part of it.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace calvisk::test {

class PolledFlag {
 public:
  bool operator()() {
    std::lock_guard lock(mutex_);
    ++polls_;
    polled_.notify_all();
    return raised_;
  }

  void wait_for_next_poll() {
    std::unique_lock lock(mutex_);
    const long seen = polls_;
    polled_.wait(lock, [&] { return polls_ > seen; });
  }

  // Waits for the next poll, raises the flag and answers when it was raised.
  std::chrono::steady_clock::time_point raise_after_next_poll() {
    std::unique_lock lock(mutex_);
    const long seen = polls_;
    polled_.wait(lock, [&] { return polls_ > seen; });
    raised_ = true;
    return std::chrono::steady_clock::now();
  }

 private:
  std::mutex mutex_;
  std::condition_variable polled_;
  long polls_ = 0;
  bool raised_ = false;
};

}  // namespace calvisk::test
