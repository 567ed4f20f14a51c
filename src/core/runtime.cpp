#include "core/runtime.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <deque>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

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

void WorkerPool::submit(Job job, Job unrun) {
  std::unique_lock lock(state_->mutex);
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
    // Out of threads: the job stays queued for a running thread, if there is one.
    if (state_->threads != 0) return;
    report_task_failure("no thread to run the task");
    if (!unrun) return;
    Job dropped = std::move(state_->queue.back());
    state_->queue.pop_back();
    lock.unlock();
    dropped = nullptr;  // its captures die outside the lock
    unrun();
  }
}

std::size_t WorkerPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

struct CommandThreads::State {
  // One job waiting for a thread.
  struct Waiting {
    std::shared_ptr<CommandJob> job;
    std::chrono::steady_clock::time_point deadline;
  };

  std::mutex mutex;
  std::condition_variable drained;
  std::condition_variable watch;  // wakes the watcher of the waiting jobs
  std::deque<Waiting> queue;
  std::size_t threads = 0;
  bool watching = false;  // a watcher thread runs
  std::size_t max_threads;
  std::size_t stack_bytes;
  std::chrono::milliseconds max_wait;
  std::string busy_text;
};

namespace {

struct CommandStart {
  std::shared_ptr<CommandThreads::State> state;
  std::shared_ptr<CommandJob> job;
};

// Runs its job, then the jobs that waited for a thread, and ends when none is left.
void* command_thread(void* arg) {
  std::unique_ptr<CommandStart> start(static_cast<CommandStart*>(arg));
  auto state = std::move(start->state);
  std::shared_ptr<CommandJob> job = std::move(start->job);
  start.reset();
  for (;;) {
    job->run();
    job = nullptr;  // the body's captures die outside the lock
    std::lock_guard lock(state->mutex);
    if (state->queue.empty()) {
      --state->threads;
      state->drained.notify_all();
      return nullptr;
    }
    job = std::move(state->queue.front().job);
    state->queue.pop_front();
  }
}

// A detached thread with the given stack running `run(arg)`; false when the system has none to give.
bool start_thread(void* (*run)(void*), void* arg, std::size_t stack_bytes) {
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return false;
  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  if (::pthread_attr_setstacksize(&attributes, std::max<std::size_t>(stack_bytes, PTHREAD_STACK_MIN)) != 0) {
    ::pthread_attr_destroy(&attributes);
    return false;
  }
  pthread_t thread;
  const int failed = ::pthread_create(&thread, &attributes, run, arg);
  ::pthread_attr_destroy(&attributes);
  return failed == 0;
}

// Watches the jobs waiting for a thread while there are any: every 100 ms, and at each deadline, a job
// whose answer is known or whose wait is over is answered instead of waiting on.
void* watch_waiting(void* arg) {
  std::unique_ptr<std::shared_ptr<CommandThreads::State>> handed(static_cast<std::shared_ptr<CommandThreads::State>*>(arg));
  std::shared_ptr<CommandThreads::State> state = std::move(*handed);
  handed.reset();
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (state->queue.empty()) break;
    // What each waiting job knows is asked outside the lock: it may take locks of its own.
    std::vector<std::shared_ptr<CommandJob>> jobs;
    jobs.reserve(state->queue.size());
    for (const auto& waiting : state->queue) jobs.push_back(waiting.job);
    lock.unlock();
    // A job settled here that a freed thread takes meanwhile is not run twice: a job runs or is answered
    // once.
    std::unordered_set<const CommandJob*> settled;
    for (const auto& job : jobs) {
      if (job->settle_if_known()) settled.insert(job.get());
    }
    lock.lock();
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::pair<std::shared_ptr<CommandJob>, std::string>> answers;
    auto next_deadline = now + kStopPollInterval;
    for (auto it = state->queue.begin(); it != state->queue.end();) {
      if (!settled.contains(it->job.get())) {
        if (it->deadline > now) {
          next_deadline = std::min(next_deadline, it->deadline);
          ++it;
          continue;
        }
        answers.emplace_back(std::move(it->job), state->busy_text);
      }
      it = state->queue.erase(it);
    }
    // The jobs looked at are let go outside the lock (a body's captures may take locks as they go), and
    // only now: until the queue is looked at, no settled job's address can be another's.
    lock.unlock();
    for (auto& [job, text] : answers) job->answer(std::move(text));
    answers.clear();
    jobs.clear();
    lock.lock();
    if (!settled.empty()) continue;
    state->watch.wait_until(lock, next_deadline);
  }
  state->watching = false;
  state->drained.notify_all();
  return nullptr;
}

}  // namespace

CommandThreads::CommandThreads(std::size_t max_threads, std::size_t stack_bytes, std::chrono::milliseconds max_wait,
                               std::string busy_text)
    : state_(std::make_shared<State>()) {
  state_->max_threads = std::max<std::size_t>(1, max_threads);
  state_->stack_bytes = stack_bytes;
  state_->max_wait = max_wait;
  state_->busy_text = std::move(busy_text);
}

CommandThreads::~CommandThreads() {
  std::unique_lock lock(state_->mutex);
  state_->drained.wait(lock, [&] { return state_->threads == 0 && !state_->watching; });
}

void CommandThreads::submit(std::shared_ptr<CommandJob> job) {
  std::unique_lock lock(state_->mutex);
  if (state_->threads >= state_->max_threads) {
    // It waits for a running thread to take it, watched meanwhile.
    if (!state_->watching) {
      auto* handed = new std::shared_ptr<State>(state_);
      // Its stack is a body's: a body whose outcome is known may run on it.
      if (!start_thread(watch_waiting, handed, state_->stack_bytes)) {
        delete handed;
        lock.unlock();
        // Unwatched, nothing would bound its wait.
        return job->answer(state_->busy_text);
      }
      state_->watching = true;
    }
    state_->queue.push_back(State::Waiting{std::move(job), std::chrono::steady_clock::now() + state_->max_wait});
    state_->watch.notify_all();
    return;
  }
  ++state_->threads;
  lock.unlock();
  auto start = std::make_unique<CommandStart>(CommandStart{state_, job});
  if (start_thread(command_thread, start.get(), state_->stack_bytes)) {
    start.release();  // the thread owns it now
    return;
  }
  start.reset();
  lock.lock();
  --state_->threads;
  state_->drained.notify_all();
  lock.unlock();
  report_task_failure("no thread to run the task");
  job->answer(state_->busy_text);
}

std::size_t CommandThreads::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

std::size_t CommandThreads::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

std::size_t CommandThreads::max_threads() const { return state_->max_threads; }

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
                limits.command_stack_bytes, limits.command_wait, std::string(kNoCommandThread)),
      accounts_(limits.account_threads, limits.command_stack_bytes, limits.command_wait, std::string(kNoCommandThread)),
      keyed_(limits.keyed_workers, limits.idle_retire) {}

std::size_t Runtime::command_threads_for(std::optional<std::uint64_t> open_files,
                                         std::optional<std::uint64_t> processes) {
  constexpr std::uint64_t kFloor = 64;
  constexpr std::uint64_t kCeiling = 16'384;
  std::uint64_t bound = kCeiling;
  if (open_files) bound = std::clamp<std::uint64_t>(*open_files > 1024 ? (*open_files - 1024) / 4 : 0, kFloor, kCeiling);
  // The floor gives way here: past half the processes, threads of other programs of the user's would fail.
  if (processes) bound = std::max<std::uint64_t>(1, std::min(bound, *processes / 2));
  return static_cast<std::size_t>(bound);
}

std::size_t Runtime::default_command_threads() {
  const auto soft = [](int resource) -> std::optional<std::uint64_t> {
    rlimit limit{};
    if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<std::uint64_t>(limit.rlim_cur);
  };
  return command_threads_for(soft(RLIMIT_NOFILE), soft(RLIMIT_NPROC));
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
