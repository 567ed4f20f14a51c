#include "core/runtime.hpp"

#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <system_error>
#include <thread>

namespace calvisk {

namespace detail {

struct WorkerPool::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable drained;
  std::deque<Job> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t max_threads;
  std::chrono::milliseconds idle_timeout;
  bool closing = false;
};

namespace {

// Each thread holds the state, so a thread that is still on its way out never touches freed memory.
void worker_loop(std::shared_ptr<WorkerPool::State> state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (!state->queue.empty()) {
      WorkerPool::Job job = std::move(state->queue.front());
      state->queue.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // the job's captures die outside the lock
      lock.lock();
      continue;
    }
    if (state->closing) break;
    ++state->idle;
    const bool woken = state->wake.wait_for(lock, state->idle_timeout,
                                            [&] { return !state->queue.empty() || state->closing; });
    --state->idle;
    if (!woken) break;  // idle long enough: retire
  }
  --state->threads;
  state->drained.notify_all();
}

}  // namespace

WorkerPool::WorkerPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : state_(std::make_shared<State>()) {
  state_->max_threads = std::max<std::size_t>(1, max_threads);
  state_->idle_timeout = idle_timeout;
}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(state_->mutex);
  state_->closing = true;
  state_->wake.notify_all();
  state_->drained.wait(lock, [&] { return state_->threads == 0; });
}

void WorkerPool::submit(Job job) {
  std::lock_guard lock(state_->mutex);
  state_->queue.push_back(std::move(job));
  // Every idle thread takes one queued job; only start a thread when the queue outgrows them.
  if (state_->queue.size() <= state_->idle) {
    state_->wake.notify_one();
    return;
  }
  if (state_->threads >= state_->max_threads) return;  // at the cap the job waits its turn
  try {
    std::thread(worker_loop, state_).detach();
    ++state_->threads;
  } catch (const std::system_error&) {
    // Out of threads: the job stays queued for a running thread.
    if (state_->threads == 0) report_task_failure("no thread to run the task");
  }
}

std::size_t WorkerPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

struct KindLanes::State {
  struct Lane {
    std::size_t running = 0;
    std::deque<WorkerPool::Job> waiting;
  };
  std::mutex mutex;
  std::map<std::string, Lane, std::less<>> lanes;  // a lane per kind ever seen; there are few kinds
  std::size_t per_kind;
};

KindLanes::KindLanes(WorkerPool& pool, std::size_t per_kind) : pool_(pool), state_(std::make_shared<State>()) {
  state_->per_kind = std::max<std::size_t>(1, per_kind);
}

void KindLanes::submit(std::string_view kind, WorkerPool::Job job) {
  State::Lane* lane = nullptr;
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->lanes.find(kind);
    if (it == state_->lanes.end()) it = state_->lanes.emplace(std::string(kind), State::Lane{}).first;
    lane = &it->second;  // map nodes stay put
    if (lane->running >= state_->per_kind) {
      lane->waiting.push_back(std::move(job));
      return;
    }
    ++lane->running;
  }
  // The thread stays with the kind while bodies of it wait, so a queued body never competes with other
  // kinds for a worker.
  pool_.submit([state = state_, lane, job = std::move(job)]() mutable {
    for (;;) {
      job();
      job = nullptr;  // the body's captures die outside the lock
      std::lock_guard lock(state->mutex);
      if (lane->waiting.empty()) {
        --lane->running;
        return;
      }
      job = std::move(lane->waiting.front());
      lane->waiting.pop_front();
    }
  });
}

void report_task_failure(std::string_view what) {
  std::string line = "calvisk: task failed: ";
  line.append(what);
  std::replace(line.begin(), line.end(), '\n', ' ');
  std::replace(line.begin(), line.end(), '\r', ' ');
  line.push_back('\n');
  // One write, so that lines from tasks failing at once never interleave.
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n <= 0) break;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace detail

Runtime::Runtime(Limits limits)
    : blocking_(limits.max_blocking, limits.idle_retire),
      session_(limits.session_workers, limits.idle_retire),
      workers_(limits.max_workers, limits.idle_retire),
      lanes_(workers_, limits.bodies_per_kind),
      keyed_(limits.keyed_workers, limits.idle_retire) {}

Runtime& Runtime::instance() {
  // Never destroyed: detached tasks may still run while the process exits.
  static Runtime* const runtime = new Runtime();
  return *runtime;
}

std::optional<CountingSemaphore::Permit> CountingSemaphore::acquire(TaskContext& ctx) {
  if (ctx.stop_requested()) return std::nullopt;
  std::unique_lock lock(mutex_);
  if (queue_.empty() && available_ > 0) {
    --available_;
    return Permit(this);
  }
  Waiter waiter;
  const auto position = queue_.insert(queue_.end(), &waiter);
  if (wait_until_ready(ctx, lock, cv_, [&] { return waiter.granted; }) == WaitResult::Stopped) {
    queue_.erase(position);  // not granted, so still queued
    return std::nullopt;
  }
  return Permit(this);
}

std::optional<CountingSemaphore::Permit> CountingSemaphore::try_acquire() {
  std::lock_guard lock(mutex_);
  if (!queue_.empty() || available_ == 0) return std::nullopt;
  --available_;
  return Permit(this);
}

std::size_t CountingSemaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

std::size_t CountingSemaphore::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void CountingSemaphore::release() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) {
    ++available_;
    return;
  }
  // Hand the permit straight to the oldest waiter so that a newcomer cannot overtake it.
  queue_.front()->granted = true;
  queue_.pop_front();
  cv_.notify_all();
}

}  // namespace calvisk
