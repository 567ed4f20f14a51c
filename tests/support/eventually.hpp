#pragma once
// Waiting in tests for something another thread or process makes true.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace calvisk::test {

// Polls until `done` holds; the bound only keeps a broken build from hanging the run.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(30));

// The process is gone, or a zombie that waits for a reaper other than us.
bool process_gone(pid_t pid);

// A gate that threads block on until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

// Opens the gate as it leaves scope. Declared after whatever waits for that gate to drain, so that a test
// that stops early never leaves threads shut in behind it.
struct OpenAtExit {
  Gate& gate;
  ~OpenAtExit() { gate.release(); }
};

}  // namespace calvisk::test
