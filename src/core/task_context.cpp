/*
 * Keeps the current context in a thread-local pointer that CurrentTaskScope saves and restores.
 * The stop condition combines a stop_source with an id-tagged stack of checks. begin() and drop()
 * settle an atomic flag once. sleep_for polls the stop condition in short slices.
 */
#include "core/task_context.hpp"

#include <algorithm>

namespace calvisk {

namespace {
thread_local TaskContext* current_context = nullptr;
}  // namespace

std::shared_ptr<TaskContext> TaskContext::create() { return std::make_shared<TaskContext>(PrivateTag{}); }

TaskContext* TaskContext::current() { return current_context; }

TaskContext::StopScope TaskContext::push_stop(CancelCheck check) {
  std::lock_guard lock(checks_mutex_);
  // Ids only grow from 1, so a scope's id names one entry even after other entries are removed.
  const std::uint64_t id = next_check_id_++;
  // Holding each check by shared_ptr lets stop_requested keep it alive while calling it, even if
  // its scope pops it meanwhile.
  checks_.emplace_back(id, std::make_shared<const CancelCheck>(std::move(check)));
  return StopScope(this, id);
}

TaskContext::StopScope::~StopScope() {
  if (ctx_ == nullptr) return;
  std::lock_guard lock(ctx_->checks_mutex_);
  auto& checks = ctx_->checks_;
  // Normally the top of the stack; searching keeps a misordered pop from removing someone else's check.
  const auto it = std::find_if(checks.rbegin(), checks.rend(), [&](const auto& entry) { return entry.first == id_; });
  if (it != checks.rend()) checks.erase(std::next(it).base());
}

bool TaskContext::begin() {
  Progress expected = Progress::Waiting;
  // When the exchange fails, expected holds the actual state: a repeated begin() still answers
  // true, and a begin() after drop() answers false.
  return progress_.compare_exchange_strong(expected, Progress::Begun) || expected == Progress::Begun;
}

bool TaskContext::drop() {
  Progress expected = Progress::Waiting;
  return progress_.compare_exchange_strong(expected, Progress::Dropped) || expected == Progress::Dropped;
}

void TaskContext::cancel() { stop_source_.request_stop(); }

bool TaskContext::stop_requested() const {
  // A cancel answers without the lock or any check; an empty CancelCheck in the stack counts as
  // false.
  if (cancelled()) return true;
  std::vector<std::shared_ptr<const CancelCheck>> checks;
  {
    std::lock_guard lock(checks_mutex_);
    checks.reserve(checks_.size());
    for (const auto& entry : checks_) checks.push_back(entry.second);
  }
  // Outside the lock: a check may take its own locks or push scopes of its own.
  return std::any_of(checks.begin(), checks.end(), [](const auto& check) { return *check && (*check)(); });
}

CancelCheck TaskContext::cancel_check() {
  // Capturing shared_from_this keeps the context alive inside the check and requires it to have
  // been made by create().
  return [self = shared_from_this()] { return self->stop_requested(); };
}

CurrentTaskScope::CurrentTaskScope(TaskContext* ctx) : previous_(current_context) { current_context = ctx; }

CurrentTaskScope::~CurrentTaskScope() { current_context = previous_; }

WaitResult sleep_for(TaskContext& ctx, std::chrono::steady_clock::duration duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  const std::stop_token token = ctx.stop_token();
  for (;;) {
    lock.unlock();
    const bool stop = ctx.stop_requested();
    lock.lock();
    if (stop) return WaitResult::Stopped;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return WaitResult::Done;
    // Each wait lasts at most kStopPollInterval: a 250 ms sleep waits 100, 100 and then 50 ms,
    // re-evaluating the checks between slices.
    const auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, kStopPollInterval);
    // Nothing notifies this cv but the stop token, so the predicate is only the stop.
    cv.wait_for(lock, token, slice, [] { return false; });
  }
}

}  // namespace calvisk
