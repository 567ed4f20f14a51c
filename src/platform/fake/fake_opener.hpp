// An opener that records every target; a set failure text is answered instead (the target still recorded).
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "platform/opener.hpp"

namespace calvisk {

class FakeOpener final : public Opener {
 public:
  std::expected<void, std::string> open(const std::string& target) override {
    std::lock_guard lock(mutex_);
    targets_.push_back(target);
    if (failure_) return std::unexpected(*failure_);
    return {};
  }

  void fail_with(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
  }

  std::vector<std::string> targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
  std::optional<std::string> failure_;
};

}  // namespace calvisk
