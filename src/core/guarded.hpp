// A value kept with its mutex that marks itself broken when an exception leaves a critical section: the
// value may be half-updated then, so every later lock reports GuardBroken instead of handing it out. Owners
// map GuardBroken to their own error text.
//
// with(f) does not swallow the exception: it marks the value broken and lets the exception go on to the
// task's top, where it is reported; only the locks after it see GuardBroken.
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>

namespace calvisk {

// The error of every lock on a broken Guarded value.
struct GuardBroken {
  friend bool operator==(GuardBroken, GuardBroken) = default;
};

template <class T>
class Guarded {
 public:
  // Access to the value while the lock is held. Destroyed during stack unwinding that began after it was
  // made, it marks the value broken.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          uncaught_(other.uncaught_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > uncaught_) owner_->broken_.store(true);
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    Guard(Guarded* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), uncaught_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_;
  };

  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  std::expected<Guard, GuardBroken> lock() {
    std::unique_lock lock(mutex_);
    // Checked after taking the lock: a holder we waited for may have broken it.
    if (broken_.load()) return std::unexpected(GuardBroken{});
    return Guard(this, std::move(lock));
  }

  // Runs f(value) under the lock. The result is returned by value, never as a reference into the value.
  template <class F>
  auto with(F&& f) -> std::expected<std::decay_t<std::invoke_result_t<F&&, T&>>, GuardBroken> {
    using R = std::decay_t<std::invoke_result_t<F&&, T&>>;
    auto guard = lock();
    if (!guard) return std::unexpected(GuardBroken{});
    if constexpr (std::is_void_v<R>) {
      std::invoke(std::forward<F>(f), **guard);
      return {};
    } else {
      return R(std::invoke(std::forward<F>(f), **guard));
    }
  }

  // Runs f(value) under the lock whether or not the value is marked broken: for clean-up that must happen
  // in either state, such as dropping secrets. f must not throw; the mark stays as it was.
  template <class F>
  void scrub(F&& f) noexcept {
    std::lock_guard lock(mutex_);
    std::invoke(std::forward<F>(f), value_);
  }

  bool is_broken() const { return broken_.load(); }

  // Puts the value in the broken state, as an exception inside a critical section would.
  void break_for_test() { broken_.store(true); }

 private:
  std::mutex mutex_;
  std::atomic<bool> broken_{false};
  T value_;
};

}  // namespace calvisk
