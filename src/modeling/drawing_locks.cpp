/*
 * Lets one holder at a time own a key: acquire waits until the key leaves the set, and the Hold it
 * returns erases the key and wakes every waiter when destroyed.
 */
#include "modeling/drawing_locks.hpp"

#include <chrono>

namespace calvisk {

DrawingLocks::Hold::~Hold() {
  if (!owner_) return;
  {
    std::lock_guard lock(owner_->mutex_);
    owner_->held_.erase(key_);
  }
  owner_->cv_.notify_all();
}

std::optional<DrawingLocks::Hold> DrawingLocks::acquire(const std::string& key, const CancelCheck& stop) {
  std::unique_lock lock(mutex_);
  while (held_.contains(key)) {
    // `stop` runs with the mutex released, so a slow cancel check never stalls other acquires or
    // releases.
    lock.unlock();
    const bool stopped = stop && stop();
    lock.lock();
    if (stopped) return std::nullopt;
    cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return !held_.contains(key); });
  }
  held_.insert(key);
  return Hold(this, key);
}

}  // namespace calvisk
