// The context of one async task: its stop condition and the per-task state that later layers hang on it.
// TaskContext::current() finds it on the task's thread; work handed to another thread takes it along.
//
// The stop condition is an explicit cancel() plus a stack of checks pushed and popped with StopScope; every
// wait in a task goes through the context and wakes at least every 100 ms to evaluate it. cancel() also wakes
// the waits at once (through a std::stop_token), pushed checks are polled.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

#include "core/cancel.hpp"

namespace calvisk {

// How a wait ended.
enum class WaitResult { Done, Stopped };

// The longest a wait sleeps before it evaluates the stop condition again.
inline constexpr std::chrono::milliseconds kStopPollInterval{100};

class TaskContext : public std::enable_shared_from_this<TaskContext> {
  struct PrivateTag {};

 public:
  explicit TaskContext(PrivateTag) {}
  TaskContext(const TaskContext&) = delete;
  TaskContext& operator=(const TaskContext&) = delete;

  // Contexts are shared: the task, its handle and any blocking work it hands off hold one.
  static std::shared_ptr<TaskContext> create();

  // The context of the task running on this thread, or null outside a task.
  static TaskContext* current();

  // Pops its check when it leaves scope. Scopes must end in the reverse order they began.
  class StopScope {
   public:
    StopScope(StopScope&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)), id_(other.id_) {}
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;
    StopScope& operator=(StopScope&&) = delete;
    ~StopScope();

   private:
    friend class TaskContext;
    StopScope(TaskContext* ctx, std::uint64_t id) : ctx_(ctx), id_(id) {}
    TaskContext* ctx_;
    std::uint64_t id_;
  };

  // Adds a check to the stop condition until the returned scope ends.
  [[nodiscard]] StopScope push_stop(CancelCheck check);

  // Stops the task for good and wakes its current wait at once. Safe from any thread.
  void cancel();
  bool cancelled() const { return stop_source_.stop_requested(); }

  // True once cancelled or once any pushed check answers true.
  bool stop_requested() const;

  // A check bound to this context, for code that takes a plain CancelCheck (the HTTP client). It keeps the
  // context alive.
  CancelCheck cancel_check();

  // Fires on cancel(); for condition_variable_any waits that must wake immediately.
  std::stop_token stop_token() const { return stop_source_.get_token(); }

  // The page that sent the call this task runs: fires once that page is gone (never for a task no page
  // sent). What asks the user on the page's behalf closes its question when it fires. Set once, before the
  // task starts.
  void set_page_gone(std::stop_token token) { page_gone_ = std::move(token); }
  std::stop_token page_gone() const { return page_gone_; }

  // Whether the call's body has begun. A call whose page goes before it has is dropped instead: nothing
  // of it is sent or saved. begin() is true when the body has begun (now or before), false when the call
  // was dropped; drop() is true when the call is dropped (now or before), false when its body had begun.
  // A task that nobody drops begins whenever it is asked.
  bool begin();
  bool drop();
  bool dropped() const { return progress_.load() == Progress::Dropped; }

  // Per-task state of any type, made on first use and kept for the task's life.
  template <class T>
  T& local() {
    std::lock_guard lock(locals_mutex_);
    auto& slot = locals_[&local_key<T>];
    if (!slot) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
  }

 private:
  friend class CurrentTaskScope;
  template <class T>
  static constexpr char local_key = 0;

  enum class Progress { Waiting, Begun, Dropped };

  std::stop_source stop_source_;
  std::stop_token page_gone_;
  std::atomic<Progress> progress_{Progress::Waiting};
  mutable std::mutex checks_mutex_;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<const CancelCheck>>> checks_;
  std::uint64_t next_check_id_ = 1;
  std::mutex locals_mutex_;
  std::map<const void*, std::shared_ptr<void>> locals_;
};

// Makes ctx the current context of this thread until it leaves scope (restoring the previous one).
class CurrentTaskScope {
 public:
  explicit CurrentTaskScope(TaskContext* ctx);
  CurrentTaskScope(const CurrentTaskScope&) = delete;
  CurrentTaskScope& operator=(const CurrentTaskScope&) = delete;
  ~CurrentTaskScope();

 private:
  TaskContext* previous_;
};

// Sleeps for the duration unless the context stops first.
WaitResult sleep_for(TaskContext& ctx, std::chrono::steady_clock::duration duration);

// Waits on cv (whose mutex `lock` holds) until ready() or the context stops, waking at least every 100 ms.
// ready() is evaluated under the lock; the stop condition outside it, since pushed checks may be slow.
// Returns Done when ready() held, even if a stop came at the same moment.
template <class Ready>
WaitResult wait_until_ready(TaskContext& ctx, std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                            Ready ready) {
  const std::stop_token token = ctx.stop_token();
  for (;;) {
    if (ready()) return WaitResult::Done;
    lock.unlock();
    const bool stop = ctx.stop_requested();
    lock.lock();
    if (ready()) return WaitResult::Done;
    if (stop) return WaitResult::Stopped;
    if (cv.wait_for(lock, token, kStopPollInterval, ready)) return WaitResult::Done;
  }
}

}  // namespace calvisk
