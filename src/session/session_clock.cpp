/*
 * Provides two Clock implementations. One reads the machine's steady and system clocks and has no
 * state; it is shared through one function-local static. ManualClock's two readings change only
 * through advance, sleep, jump_wall and set_wall. One mutex guards both readings, so a reader
 * never sees one moved without the other.
 */
#include "session/session_clock.hpp"

namespace calvisk {

namespace {

class SystemClocks final : public Clock {
 public:
  MonoTime monotonic_now() const override { return std::chrono::steady_clock::now(); }
  WallTime system_now() const override { return std::chrono::system_clock::now(); }
  WaitResult sleep(TaskContext& ctx, std::chrono::nanoseconds duration) const override {
    return sleep_for(ctx, duration);
  }
};

}  // namespace

const Clock& system_clocks() {
  static const SystemClocks clocks;
  return clocks;
}

// Starts at a fixed, recognisable point so that test figures are easy to read.
ManualClock::ManualClock()
    : mono_(MonoTime{} + std::chrono::hours(1000)),
      wall_(WallTime{} + std::chrono::seconds(1'700'000'000)) {}

MonoTime ManualClock::monotonic_now() const {
  std::lock_guard lock(mutex_);
  return mono_;
}

WallTime ManualClock::system_now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

void ManualClock::advance(std::chrono::nanoseconds by) {
  std::lock_guard lock(mutex_);
  advance_locked(by);
}

// The caller must hold mutex_. The wall step is cast to the system clock's tick, so when that tick
// is coarser, a fraction is dropped on the wall side while the monotonic side keeps it.
void ManualClock::advance_locked(std::chrono::nanoseconds by) const {
  mono_ += by;
  wall_ += std::chrono::duration_cast<WallTime::duration>(by);
}

WaitResult ManualClock::sleep(TaskContext& ctx, std::chrono::nanoseconds duration) const {
  // A stopped task gets Stopped and neither clock moves; the stop is checked before the lock is
  // taken.
  if (ctx.stop_requested()) return WaitResult::Stopped;
  std::lock_guard lock(mutex_);
  advance_locked(duration);
  return WaitResult::Done;
}

void ManualClock::jump_wall(std::chrono::nanoseconds by) {
  std::lock_guard lock(mutex_);
  wall_ += std::chrono::duration_cast<WallTime::duration>(by);
}

void ManualClock::set_wall(WallTime at) {
  std::lock_guard lock(mutex_);
  wall_ = at;
}

}  // namespace calvisk
