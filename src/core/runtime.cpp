#include "core/runtime.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <deque>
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

struct CommandThreads::State {
  std::mutex mutex;
  std::condition_variable drained;
  std::deque<Job> queue;
  std::size_t threads = 0;
  std::size_t max_threads;
  std::size_t stack_bytes;
};

namespace {

struct CommandStart {
  std::shared_ptr<CommandThreads::State> state;
  CommandThreads::Job job;
};

// Runs its job, then the jobs that waited for a thread, and ends when none is left.
void* command_thread(void* arg) {
  std::unique_ptr<CommandStart> start(static_cast<CommandStart*>(arg));
  auto state = std::move(start->state);
  CommandThreads::Job job = std::move(start->job);
  start.reset();
  for (;;) {
    job();
    job = nullptr;  // the body's captures die outside the lock
    std::lock_guard lock(state->mutex);
    if (state->queue.empty()) {
      --state->threads;
      state->drained.notify_all();
      return nullptr;
    }
    job = std::move(state->queue.front());
    state->queue.pop_front();
  }
}

// A detached thread with the given stack; false when the system has none to give.
bool start_command_thread(std::unique_ptr<CommandStart>& start, std::size_t stack_bytes) {
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return false;
  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  ::pthread_attr_setstacksize(&attributes, std::max<std::size_t>(stack_bytes, PTHREAD_STACK_MIN));
  pthread_t thread;
  const int failed = ::pthread_create(&thread, &attributes, command_thread, start.get());
  ::pthread_attr_destroy(&attributes);
  if (failed != 0) return false;
  start.release();  // the thread owns it now
  return true;
}

}  // namespace

CommandThreads::CommandThreads(std::size_t max_threads, std::size_t stack_bytes) : state_(std::make_shared<State>()) {
  state_->max_threads = std::max<std::size_t>(1, max_threads);
  state_->stack_bytes = stack_bytes;
}

CommandThreads::~CommandThreads() {
  std::unique_lock lock(state_->mutex);
  state_->drained.wait(lock, [&] { return state_->threads == 0; });
}

void CommandThreads::submit(Job job) {
  std::unique_lock lock(state_->mutex);
  if (state_->threads >= state_->max_threads) {
    state_->queue.push_back(std::move(job));  // a thread that ends takes it
    return;
  }
  ++state_->threads;
  lock.unlock();
  auto start = std::make_unique<CommandStart>(CommandStart{state_, std::move(job)});
  if (start_command_thread(start, state_->stack_bytes)) return;
  lock.lock();
  --state_->threads;
  // Out of threads: the body waits for a running one to end. With none running it can only wait for the
  // next call's thread, so say so.
  if (state_->threads == 0) report_task_failure("no thread to run the task");
  state_->queue.push_back(std::move(start->job));
}

std::size_t CommandThreads::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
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
      commands_(limits.command_threads != 0 ? limits.command_threads : default_command_threads(),
                limits.command_stack_bytes),
      keyed_(limits.keyed_workers, limits.idle_retire) {}

std::size_t Runtime::default_command_threads() {
  constexpr long long kFloor = 64;
  constexpr long long kCeiling = 16'384;
  long long bound = kCeiling;
  rlimit limit{};
  // About four descriptors for each pending body, beside the thousand the rest of the process may use.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    bound = std::min(bound, (static_cast<long long>(limit.rlim_cur) - 1024) / 4);
  }
  // Threads count against the user's processes; leave half of them to everything else.
  if (::getrlimit(RLIMIT_NPROC, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    bound = std::min(bound, static_cast<long long>(limit.rlim_cur) / 2);
  }
  return static_cast<std::size_t>(std::clamp(bound, kFloor, kCeiling));
}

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
