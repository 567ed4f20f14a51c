/*
 * Reaches the history save lock through an atomic pointer, so that ScopedHistorySaveLock can swap
 * in its own lock; lock_history_save reports a broken lock as its fixed text.
 */
#include "history/history_save_lock.hpp"

#include <atomic>

namespace calvisk {

namespace {

std::atomic<HistorySaveLock*>& current_lock() {
  static HistorySaveLock process_lock;
  static std::atomic<HistorySaveLock*> current{&process_lock};
  return current;
}

}  // namespace

HistorySaveLock& history_save_lock() { return *current_lock().load(); }

// Scopes must end in reverse order, because each one restores the pointer it saw when it began.
ScopedHistorySaveLock::ScopedHistorySaveLock() : previous_(current_lock().exchange(&lock_)) {}

ScopedHistorySaveLock::~ScopedHistorySaveLock() { current_lock().store(previous_); }

std::expected<HistorySaveLock::Guard, std::string> lock_history_save() {
  auto guard = history_save_lock().lock();
  if (!guard) return std::unexpected(std::string(kHistorySaveLockBroken));
  return std::move(*guard);
}

}  // namespace calvisk
