/*
 * Blocks each request served by its handler until release, then answers every one with the same
 * stored reply. State lives behind a shared_ptr that each handler copies, so a handler still
 * blocked or installed after the hold is destroyed keeps the mutex, condition and reply alive.
 * changed wakes waiters both on a new arrival and on release.
 */
#include "support/reply_hold.hpp"

namespace calvisk::test {

ReplyHold::ReplyHold(Reply reply) : state_(std::make_shared<State>()) { state_->reply = std::move(reply); }

ReplyHold::~ReplyHold() { release(); }

Handler ReplyHold::handler() {
  return [state = state_](const RecordedRequest&) {
    std::unique_lock lock(state->mutex);
    ++state->arrivals;
    state->changed.notify_all();
    // released never goes back to false, so requests arriving after release pass straight through.
    state->changed.wait(lock, [&] { return state->released; });
    return state->reply;
  };
}

void ReplyHold::release() {
  {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
  }
  state_->changed.notify_all();
}

int ReplyHold::arrivals() const {
  std::lock_guard lock(state_->mutex);
  return state_->arrivals;
}

bool ReplyHold::wait_for_arrivals(int count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  // Answers false when the limit passes with fewer than count arrivals.
  return state_->changed.wait_for(lock, limit, [&] { return state_->arrivals >= count; });
}

}  // namespace calvisk::test
