#pragma once
// One analysis at a time per drawing content and modeling folder: analyses of the same drawing share
// its source copy and its normalizer output folder, so a second one waits for the first.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/cancel.hpp"

namespace calvisk {

class DrawingLocks {
 public:
  class Hold {
   public:
    Hold(Hold&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), key_(std::move(other.key_)) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    Hold& operator=(Hold&&) = delete;
    ~Hold();

   private:
    friend class DrawingLocks;
    Hold(DrawingLocks* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    DrawingLocks* owner_;
    std::string key_;
  };

  // Waits until no analysis holds `key`; nullopt when `stop` answers true first (polled every 100 ms).
  std::optional<Hold> acquire(const std::string& key, const CancelCheck& stop);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::set<std::string> held_;
};

}  // namespace calvisk
