// The task runtime: async tasks run on worker threads from start to end in a blocking style (they may wait on
// HTTP, timers and semaphores for minutes), file-heavy work runs on a pool of its own. The pools grow on
// demand up to a cap and retire idle threads, so tasks blocked for a long time never starve a new one.
//
// Each command body gets a thread of its own, with a small stack, as soon as it is accepted: a body that
// waits a minute on a slow host holds up no other call, of its own command or any other. Past the bound on
// those threads a body waits for one to end, but never long: one that has no thread within the wait limit,
// or whose answer is known without running it (its page went, its session ended), is answered there and
// then, and one whose thread cannot be started is answered at once. The account service's commands have
// threads of their own, so that no flood of other calls holds up a sign-in or a logout. The sync commands'
// bodies that run off the main thread go through keyed lanes (core/keyed_lanes.hpp): in order where their
// key says so, side by side otherwise. The session's own work (the watchdog, its heartbeat rounds, the
// release at exit) runs on a small pool of its own that no command can take.
//
// A task body is `fn()` or `fn(TaskContext&)`. Its result becomes std::expected<T, std::string>; a body that
// already returns std::expected<U, std::string> yields U. An exception that escapes a body is written to
// standard error as one line ("calvisk: task failed: <what>") and becomes the error result.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/keyed_lanes.hpp"
#include "core/task_context.hpp"

namespace calvisk {

// Error result of join() on a handle that was joined or detached before.
inline constexpr std::string_view kTaskHandleEmpty = "task handle is empty";
// The answer of a command whose body could not have a thread: none came free in time, or none could be
// started.
inline constexpr std::string_view kNoCommandThread = "客户端当前繁忙，暂时无法处理该请求，请稍后再试";

// What the watcher of a command body that waits for a thread finds out about it before it has one.
struct KnownOutcome {
  std::string text;       // the answer to give instead of running the body
  bool run_here = false;  // or: run the body on the watcher's thread, as it ends at once
  static KnownOutcome answer(std::string text) { return KnownOutcome{std::move(text), false}; }
  static KnownOutcome run_at_once() { return KnownOutcome{{}, true}; }
};

namespace detail {

// A pool of threads that grows while every thread is busy (up to max_threads) and lets a thread go after
// it has been idle for idle_timeout. Destruction runs what is queued and waits for every thread to end.
class WorkerPool {
 public:
  using Job = std::move_only_function<void()>;
  WorkerPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  // Queues `job` for a thread. When no thread runs and none can be started, nothing would ever take it:
  // then `unrun`, when given, is called at once on this thread instead, and the job is dropped.
  void submit(Job job, Job unrun = nullptr);
  std::size_t thread_count() const;

  struct State;  // shared with the threads, which outlive the pool object by a few instructions

 private:
  std::shared_ptr<State> state_;
};

// A command body on its way to a thread: run it there, or answer it with a text instead.
class CommandJob {
 public:
  virtual ~CommandJob() = default;
  virtual void run() = 0;
  virtual void answer(std::string text) = 0;
  // Settles the job without waiting on when its outcome is known already: answered with a text, or run on
  // the calling thread when it ends at once. False while the body should still wait for its thread.
  // Called while the job waits, from the thread that watches the waiting jobs.
  virtual bool settle_if_known() = 0;
};

// A thread for each job, with a stack of `stack_bytes`, while fewer than `max_threads` run; past that a job
// waits for a thread to end and start it, in the order they came. A thread ends once no job waits.
// A job that waits longer than `max_wait`, or whose answer becomes known meanwhile, is answered instead
// (checked every 100 ms); one whose thread cannot be started is answered at once. Each answer of a job
// that did not run is `busy_text` but for a known one. Destruction waits until every job handed over has
// run or been answered.
class CommandThreads {
 public:
  CommandThreads(std::size_t max_threads, std::size_t stack_bytes, std::chrono::milliseconds max_wait,
                 std::string busy_text);
  CommandThreads(const CommandThreads&) = delete;
  CommandThreads& operator=(const CommandThreads&) = delete;
  ~CommandThreads();

  void submit(std::shared_ptr<CommandJob> job);
  std::size_t thread_count() const;
  std::size_t waiting() const;
  std::size_t max_threads() const;

  struct State;  // shared with the threads

 private:
  std::shared_ptr<State> state_;
};

// Writes the one line for a task that threw.
void report_task_failure(std::string_view what);

template <class F>
decltype(auto) invoke_task(F& fn, TaskContext& ctx) {
  if constexpr (std::is_invocable_v<F&, TaskContext&>) {
    return std::invoke(fn, ctx);
  } else {
    return std::invoke(fn);
  }
}

template <class R>
struct TaskValue {
  using type = std::remove_cvref_t<R>;
  static constexpr bool flatten = false;
};
template <class U>
struct TaskValue<std::expected<U, std::string>> {
  using type = U;
  static constexpr bool flatten = true;
};

template <class F>
using TaskReturn = std::remove_cvref_t<decltype(invoke_task(std::declval<F&>(), std::declval<TaskContext&>()))>;
template <class F>
using TaskValueOf = typename TaskValue<TaskReturn<F>>::type;

template <class F>
std::expected<TaskValueOf<F>, std::string> run_task(F& fn, TaskContext& ctx) {
  using R = TaskReturn<F>;
  try {
    if constexpr (TaskValue<R>::flatten) {
      return invoke_task(fn, ctx);
    } else if constexpr (std::is_void_v<R>) {
      invoke_task(fn, ctx);
      return {};
    } else {
      return invoke_task(fn, ctx);
    }
  } catch (const std::exception& e) {
    report_task_failure(e.what());
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    report_task_failure("unknown exception");
    return std::unexpected(std::string("unknown exception"));
  }
}

// A task's body and what gets its result, run once: on a thread, or (a command waiting for one) answered
// with a text instead.
template <class F, class Done, class Known>
class CommandTask final : public CommandJob {
 public:
  CommandTask(std::shared_ptr<TaskContext> ctx, F fn, Done on_done, Known known)
      : ctx_(std::move(ctx)), fn_(std::move(fn)), on_done_(std::move(on_done)), known_(std::move(known)) {}

  void run() override {
    if (taken_.exchange(true)) return;
    CurrentTaskScope scope(ctx_.get());
    finish(run_task(fn_, *ctx_));
  }
  void answer(std::string text) override {
    if (taken_.exchange(true)) return;
    CurrentTaskScope scope(ctx_.get());
    finish(std::expected<TaskValueOf<F>, std::string>(std::unexpected(std::move(text))));
  }
  bool settle_if_known() override {
    if constexpr (std::is_same_v<Known, std::nullptr_t>) {
      return false;
    } else {
      std::optional<KnownOutcome> known = known_();
      if (!known) return false;
      if (known->run_here) {
        run();
      } else {
        answer(std::move(known->text));
      }
      return true;
    }
  }

 private:
  template <class Result>
  void finish(Result result) {
    try {
      on_done_(std::move(result));
    } catch (const std::exception& e) {
      report_task_failure(e.what());
    } catch (...) {
      report_task_failure("unknown exception");
    }
  }

  std::shared_ptr<TaskContext> ctx_;
  F fn_;
  Done on_done_;
  Known known_;
  std::atomic<bool> taken_{false};
};

template <class T>
struct TaskState {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::optional<std::expected<T, std::string>> result;

  void finish(std::expected<T, std::string> value) {
    std::lock_guard lock(mutex);
    result.emplace(std::move(value));
    cv.notify_all();
  }
};

}  // namespace detail

// The handle of a spawned task. Dropping it detaches the task, which runs on.
template <class T>
class TaskHandle {
 public:
  using Result = std::expected<T, std::string>;

  TaskHandle() = default;
  TaskHandle(std::shared_ptr<detail::TaskState<T>> state, std::shared_ptr<TaskContext> ctx)
      : state_(std::move(state)), ctx_(std::move(ctx)) {}

  bool valid() const { return state_ != nullptr; }

  // The task's own context, to cancel it from outside.
  const std::shared_ptr<TaskContext>& context() const { return ctx_; }

  bool ready() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->result.has_value();
  }

  // Blocks until the task ends; the handle is empty afterwards.
  Result join() {
    if (!state_) return std::unexpected(std::string(kTaskHandleEmpty));
    auto state = std::exchange(state_, nullptr);
    std::unique_lock lock(state->mutex);
    state->cv.wait(lock, [&] { return state->result.has_value(); });
    return std::move(*state->result);
  }

  // Waits until the task ends or `waiter` stops (nullopt). On a stop the task runs on detached; either
  // way the handle is empty afterwards.
  std::optional<Result> join(TaskContext& waiter) {
    if (!state_) return Result(std::unexpected(std::string(kTaskHandleEmpty)));
    auto state = std::exchange(state_, nullptr);
    std::unique_lock lock(state->mutex);
    if (wait_until_ready(waiter, lock, state->cv, [&] { return state->result.has_value(); }) == WaitResult::Stopped) {
      return std::nullopt;
    }
    return std::move(*state->result);
  }

  void detach() { state_.reset(); }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
  std::shared_ptr<TaskContext> ctx_;
};

class Runtime {
 public:
  struct Limits {
    std::size_t max_workers = 512;
    std::size_t max_blocking = 64;
    // Threads kept for the session's own work, beside the workers.
    std::size_t session_workers = 4;
    // Command bodies that run at once, a thread each; 0 takes default_command_threads().
    std::size_t command_threads = 0;
    std::size_t command_stack_bytes = kCommandStackBytes;
    // The longest a body waits for a thread before it is answered with kNoCommandThread.
    std::chrono::milliseconds command_wait{3'000};
    // Threads of the account service's commands, beside the command threads.
    std::size_t account_threads = 256;
    // Threads of the keyed lanes, where the sync commands' file work runs.
    std::size_t keyed_workers = 16;
    std::chrono::milliseconds idle_retire{30'000};
  };

  // A body's stack. Bodies keep their large data on the heap; the sanitizers' frames are larger.
#if defined(__SANITIZE_ADDRESS__)
  static constexpr std::size_t kCommandStackBytes = 4u << 20;
#else
  static constexpr std::size_t kCommandStackBytes = 1u << 20;
#endif

  // The bound on command threads from the process's limits (nullopt: none): a pending body may hold a
  // socket and a few descriptors, so a quarter of the open files beyond the 1,024 the rest of the process
  // may use, between 64 and 16,384; and each is a thread of this user's, so never more than half the
  // processes (at least one).
  static std::size_t command_threads_for(std::optional<std::uint64_t> open_files,
                                         std::optional<std::uint64_t> processes);
  // The same from this process's soft limits.
  static std::size_t default_command_threads();

  Runtime() : Runtime(Limits{}) {}
  explicit Runtime(Limits limits);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Waits for every task already spawned to end.
  ~Runtime() = default;

  // The process-wide runtime, made on first use and never torn down.
  static Runtime& instance();

  // Runs fn as an async task with a fresh context.
  template <class F>
  TaskHandle<detail::TaskValueOf<F>> spawn(F fn) {
    return launch(workers_, TaskContext::create(), std::move(fn));
  }

  // Runs fn as an async task and hands its result to on_done on the worker thread as the task ends. Returns
  // the task's context, which is how the caller cancels it.
  template <class F, class Done>
  std::shared_ptr<TaskContext> spawn_then(F fn, Done on_done) {
    auto ctx = TaskContext::create();
    workers_.submit(then_job(ctx, std::move(fn), std::move(on_done)));
    return ctx;
  }

  // As spawn_then, for the body of a command, under the context the caller made for it (it may carry what
  // the call was accepted with). The body starts at once on a thread of its own, unless command_threads
  // bodies run already: then it waits for one of them to end, for command_wait at most. `known`, when
  // given, says what becomes of the body while it waits, once that is known (std::optional<KnownOutcome>()):
  // answered without running, or run at once on the watcher's thread. A body that does not run gets its
  // answer as an error result.
  template <class F, class Done, class Known = std::nullptr_t>
  void spawn_command(std::shared_ptr<TaskContext> ctx, F fn, Done on_done, Known known = nullptr) {
    commands_.submit(std::make_shared<detail::CommandTask<F, Done, Known>>(std::move(ctx), std::move(fn),
                                                                         std::move(on_done), std::move(known)));
  }
  // As spawn_command, on the threads of the account service's commands.
  template <class F, class Done, class Known = std::nullptr_t>
  void spawn_account_command(std::shared_ptr<TaskContext> ctx, F fn, Done on_done, Known known = nullptr) {
    accounts_.submit(std::make_shared<detail::CommandTask<F, Done, Known>>(std::move(ctx), std::move(fn),
                                                                         std::move(on_done), std::move(known)));
  }
  // How many command bodies may run at once, and how many of the account service's.
  std::size_t command_thread_bound() const { return commands_.max_threads(); }
  std::size_t account_thread_bound() const { return accounts_.max_threads(); }

  // Where the sync commands' bodies that must not run on the main thread go, ordered by key.
  KeyedLanes& keyed_lanes() { return keyed_; }

  // Runs fn as an async task on the session's own threads.
  template <class F>
  TaskHandle<detail::TaskValueOf<F>> spawn_session(F fn) {
    return launch(session_, TaskContext::create(), std::move(fn));
  }

  // Runs file-heavy work on the blocking pool under the given context, so that it sees the same stop
  // condition and per-task state as the task that hands it over.
  template <class F>
  TaskHandle<detail::TaskValueOf<F>> spawn_blocking(TaskContext& ctx, F fn) {
    return launch(blocking_, ctx.shared_from_this(), std::move(fn));
  }

  // As above under the current task's context, or a fresh one when called outside a task.
  template <class F>
  TaskHandle<detail::TaskValueOf<F>> spawn_blocking(F fn) {
    TaskContext* current = TaskContext::current();
    return launch(blocking_, current ? current->shared_from_this() : TaskContext::create(), std::move(fn));
  }

  // As above, handing the result to on_done on the thread that ran fn. When the pool has no thread and
  // can start none, on_done gets kNoCommandThread at once, on this thread.
  template <class F, class Done>
  void spawn_blocking_then(F fn, Done on_done) {
    TaskContext* current = TaskContext::current();
    auto task = std::make_shared<detail::CommandTask<F, Done, std::nullptr_t>>(
        current ? current->shared_from_this() : TaskContext::create(), std::move(fn), std::move(on_done), nullptr);
    blocking_.submit([task] { task->run(); }, [task] { task->answer(std::string(kNoCommandThread)); });
  }

  std::size_t worker_threads() const { return workers_.thread_count(); }
  std::size_t command_threads() const { return commands_.thread_count(); }
  std::size_t waiting_commands() const { return commands_.waiting(); }
  std::size_t blocking_threads() const { return blocking_.thread_count(); }

 private:
  template <class F, class Done>
  static detail::WorkerPool::Job then_job(std::shared_ptr<TaskContext> ctx, F fn, Done on_done) {
    auto task = std::make_shared<detail::CommandTask<F, Done, std::nullptr_t>>(std::move(ctx), std::move(fn),
                                                                               std::move(on_done), nullptr);
    return [task = std::move(task)] { task->run(); };
  }

  template <class F>
  static TaskHandle<detail::TaskValueOf<F>> launch(detail::WorkerPool& pool, std::shared_ptr<TaskContext> ctx, F fn) {
    using T = detail::TaskValueOf<F>;
    auto state = std::make_shared<detail::TaskState<T>>();
    pool.submit(
        [state, ctx, fn = std::move(fn)]() mutable {
          CurrentTaskScope scope(ctx.get());
          state->finish(detail::run_task(fn, *ctx));
        },
        // Else a join would wait for ever.
        [state] { state->finish(std::unexpected(std::string(kNoCommandThread))); });
    return TaskHandle<T>(std::move(state), std::move(ctx));
  }

  // Tasks drain first (members go in reverse order): they may still hand work to the blocking pool. The
  // lane's queue drains on the workers' threads, which hold the lane's state.
  detail::WorkerPool blocking_;
  detail::WorkerPool session_;
  detail::WorkerPool workers_;
  detail::CommandThreads commands_;
  detail::CommandThreads accounts_;
  KeyedLanes keyed_;  // threads of its own: they hand no work to the workers
};

// A counting semaphore whose waits go through a task context. Waiters are served in arrival order.
// The semaphore must outlive its permits.
class CountingSemaphore {
 public:
  class Permit {
   public:
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        reset();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { reset(); }

    // Gives the permit back early.
    void reset() {
      if (auto* owner = std::exchange(owner_, nullptr)) owner->release();
    }

   private:
    friend class CountingSemaphore;
    explicit Permit(CountingSemaphore* owner) : owner_(owner) {}
    CountingSemaphore* owner_;
  };

  explicit CountingSemaphore(std::size_t permits) : available_(permits) {}
  CountingSemaphore(const CountingSemaphore&) = delete;
  CountingSemaphore& operator=(const CountingSemaphore&) = delete;

  // Waits for a permit; nullopt when the context stops first.
  std::optional<Permit> acquire(TaskContext& ctx);
  std::optional<Permit> try_acquire();

  std::size_t available() const;
  std::size_t waiting() const;

 private:
  struct Waiter {
    bool granted = false;
  };
  void release();

  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  std::size_t available_;
  std::list<Waiter*> queue_;
};

}  // namespace calvisk
