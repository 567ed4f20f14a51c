#pragma once
// The two clocks a session lease is counted on. The lease, the heartbeat and the watchdog ask a Clock
// rather than the standard clocks, so that their decisions can be tested on a clock moved by hand.
#include <chrono>
#include <mutex>

#include "core/task_context.hpp"

namespace calvisk {

using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime monotonic_now() const = 0;
  virtual WallTime system_now() const = 0;
  // Waits on this clock unless the task stops first (the stop is checked before any time passes).
  virtual WaitResult sleep(TaskContext& ctx, std::chrono::nanoseconds duration) const = 0;
};

// The real clocks of the machine.
const Clock& system_clocks();

// A clock that stands still until told to move; the wall clock may jump on its own (sleep, a user
// changing the time) while the monotonic one only goes forward.
class ManualClock final : public Clock {
 public:
  ManualClock();
  MonoTime monotonic_now() const override;
  WallTime system_now() const override;
  // Time passes at once: both clocks move forward by the duration.
  WaitResult sleep(TaskContext& ctx, std::chrono::nanoseconds duration) const override;
  // Moves both clocks forward together, as time passing would.
  void advance(std::chrono::nanoseconds by);
  // Moves the wall clock alone, forward or back.
  void jump_wall(std::chrono::nanoseconds by);
  void set_wall(WallTime at);

 private:
  void advance_locked(std::chrono::nanoseconds by) const;

  mutable std::mutex mutex_;
  mutable MonoTime mono_;
  mutable WallTime wall_;
};

}  // namespace calvisk
