#pragma once
// The history save lock: one process-wide lock that serialises every reading and writing of pending-save
// records (the image save's record steps, the settling by the metadata command, the pending listing and
// the retry). A holder that ends abnormally (an exception escapes while it holds the lock) leaves it
// broken, and from then on every record operation fails with "历史保存锁不可用".
//
// Lock order: this lock first, then the sidecar write lock (write_history_sidecar takes that one itself);
// nothing that holds the sidecar lock ever asks for this one.
#include <expected>
#include <string>
#include <string_view>

#include "core/guarded.hpp"

namespace calvisk {

inline constexpr std::string_view kHistorySaveLockBroken = "历史保存锁不可用";

struct HistorySaveToken {};
using HistorySaveLock = Guarded<HistorySaveToken>;

HistorySaveLock& history_save_lock();

// For tests: puts another lock in place of the process-wide one while it lives, so that a test can break
// a lock without breaking it for the tests after it.
class ScopedHistorySaveLock {
 public:
  ScopedHistorySaveLock();
  ~ScopedHistorySaveLock();
  ScopedHistorySaveLock(const ScopedHistorySaveLock&) = delete;
  ScopedHistorySaveLock& operator=(const ScopedHistorySaveLock&) = delete;
  HistorySaveLock& lock() { return lock_; }

 private:
  HistorySaveLock lock_;
  HistorySaveLock* previous_;
};

// Held for as long as the returned guard lives; the broken-lock text otherwise.
std::expected<HistorySaveLock::Guard, std::string> lock_history_save();

}  // namespace calvisk
