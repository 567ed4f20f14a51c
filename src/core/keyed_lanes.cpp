#include "core/keyed_lanes.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "core/runtime.hpp"

namespace calvisk {

struct KeyedLanes::State {
  std::mutex mutex;
  std::condition_variable idle;
  // A key is present while a job of it holds its turn; the jobs waiting for it follow in order.
  std::map<std::string, std::deque<Job>, std::less<>> held;
  std::size_t active = 0;  // jobs handed to the pool and not yet ended
  detail::WorkerPool* pool = nullptr;  // null once the lanes are gone: nothing starts any more

  // Under the mutex.
  void start(std::shared_ptr<State> self, Job job, Turn turn) {
    ++active;
    pool->submit([self = std::move(self), job = std::move(job), turn = std::move(turn)]() mutable {
      job(std::move(turn));
      job = nullptr;  // its captures die before the count says it has ended
      std::lock_guard lock(self->mutex);
      if (--self->active == 0) self->idle.notify_all();
    });
  }
};

KeyedLanes::Turn& KeyedLanes::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    key_ = std::move(other.key_);
  }
  return *this;
}

void KeyedLanes::Turn::release() {
  if (!state_) return;
  std::shared_ptr<State> state = std::move(state_);
  std::deque<Job> dropped;  // destroyed outside the lock
  std::lock_guard lock(state->mutex);
  const auto it = state->held.find(key_);
  if (it == state->held.end()) return;
  if (it->second.empty()) {
    state->held.erase(it);
    return;
  }
  if (!state->pool) {
    dropped = std::move(it->second);
    state->held.erase(it);
    return;
  }
  Job next = std::move(it->second.front());
  it->second.pop_front();
  state->start(state, std::move(next), Turn(state, key_));
}

KeyedLanes::KeyedLanes(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : state_(std::make_shared<State>()), intake_(std::make_unique<detail::WorkerPool>(1, idle_timeout)) {
  state_->pool = new detail::WorkerPool(max_threads, idle_timeout);
}

KeyedLanes::~KeyedLanes() {
  intake_.reset();  // every call handed over has found its key
  detail::WorkerPool* pool = nullptr;
  {
    std::unique_lock lock(state_->mutex);
    state_->idle.wait(lock, [&] { return state_->active == 0; });
    pool = std::exchange(state_->pool, nullptr);
  }
  delete pool;
}

void KeyedLanes::submit(KeyOf key_of, Job job) {
  intake_->submit([state = state_, key_of = std::move(key_of), job = std::move(job)]() mutable {
    // A key that cannot be found is reported, and its job runs without a key rather than never: the job
    // is what answers its call.
    std::string key;
    try {
      key = key_of();
    } catch (const std::exception& e) {
      detail::report_task_failure(e.what());
    } catch (...) {
      detail::report_task_failure("unknown exception while finding a key");
    }
    std::lock_guard lock(state->mutex);
    if (!state->pool) return;
    if (key.empty()) {
      state->start(state, std::move(job), Turn());
      return;
    }
    auto [it, first] = state->held.try_emplace(std::move(key));
    if (!first) {
      it->second.push_back(std::move(job));
      return;
    }
    state->start(state, std::move(job), Turn(state, it->first));
  });
}

void KeyedLanes::resume(Turn turn, Job job) {
  std::lock_guard lock(state_->mutex);
  if (!state_->pool) return;
  state_->start(state_, std::move(job), std::move(turn));
}

}  // namespace calvisk
