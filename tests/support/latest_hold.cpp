/*
 * Shares one State between LatestHold and every gate function through a shared_ptr, so a gate
 * running on a server thread stays valid after the hold is gone. Each gate call takes the next
 * number in newest, and a waiter whose number is no longer the newest has been overtaken.
 */
#include "support/latest_hold.hpp"

namespace calvisk::test {

LatestHold::LatestHold(std::chrono::milliseconds limit) : state_(std::make_shared<State>()) {
  state_->limit = limit;
}

LatestHold::~LatestHold() { release(); }

std::function<bool(std::string name)> LatestHold::gate() {
  return [state = state_](std::string name) {
    std::unique_lock lock(state->mutex);
    const std::uint64_t mine = ++state->newest;
    state->held = std::move(name);
    state->changed.notify_all();
    // The wait ends on release, on a newer call, or after limit. Only the overtaken case returns
    // true, so a request that timed out or was released goes ahead.
    state->changed.wait_for(lock, state->limit, [&] { return state->released || state->newest != mine; });
    const bool overtaken = state->newest != mine;
    if (!overtaken) state->held.reset();
    state->changed.notify_all();
    return overtaken;
  };
}

void LatestHold::release() {
  {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
  }
  state_->changed.notify_all();
}

std::optional<std::string> LatestHold::held() const {
  std::lock_guard lock(state_->mutex);
  return state_->released ? std::nullopt : state_->held;
}

bool LatestHold::wait_until_held(std::string_view name, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return !state_->released && state_->held == name; });
}

}  // namespace calvisk::test
