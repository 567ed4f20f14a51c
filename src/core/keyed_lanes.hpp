// Jobs ordered by key: the jobs of one key run one after another in the order they were handed over,
// jobs of different keys (and jobs without a key) run side by side on a bounded pool of threads. A job
// that is not waited for by anything needs no key.
//
// A job holds its key through a Turn, which it may carry beyond its own end (e.g. while a question is
// shown to the user and its rest is queued once answered): the key's next job starts when the Turn is
// dropped, and only jobs of that key wait meanwhile; no thread is held.
//
// The key of a call is found on a thread of its own, one call at a time in the order they were handed
// over, so that reading it from a large call never holds the caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace calvisk {

namespace detail {
class WorkerPool;
}

class KeyedLanes {
 public:
  struct State;

  // The right of a job to its key; an empty Turn (a job without a key) holds nothing.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept = default;
    Turn& operator=(Turn&& other) noexcept;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { release(); }

    // Lets the key's next job start.
    void release();

   private:
    friend class KeyedLanes;
    Turn(std::shared_ptr<State> state, std::string key) : state_(std::move(state)), key_(std::move(key)) {}
    std::shared_ptr<State> state_;
    std::string key_;
  };

  using Job = std::move_only_function<void(Turn)>;
  // The key of a job; empty: no order.
  using KeyOf = std::move_only_function<std::string()>;

  KeyedLanes(std::size_t max_threads, std::chrono::milliseconds idle_timeout);
  KeyedLanes(const KeyedLanes&) = delete;
  KeyedLanes& operator=(const KeyedLanes&) = delete;
  // Runs every job already handed over whose turn comes before the pool has drained; a job whose key is
  // still held by a Turn that outlives the lanes is dropped unrun.
  ~KeyedLanes();

  // Runs `job` once every job handed over before it with the same key has let go of its turn. A `key_of`
  // that throws is reported as one line on standard error and its job runs without a key.
  void submit(KeyOf key_of, Job job);
  // Runs `job` on a lane thread with the turn it is given (the rest of a job that kept its turn).
  void resume(Turn turn, Job job);

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<detail::WorkerPool> intake_;  // one thread: keys are found in the order calls came
};

}  // namespace calvisk
