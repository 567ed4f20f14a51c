/*
 * Wakes every tick and decides whether the stored session needs a heartbeat round, judging by two
 * clocks: a wall-clock jump since the previous tick, or the monotonic due time held in the session
 * record. session_watchdog_tick reads a snapshot first, then the locked record, and moves
 * next_heartbeat_due while it holds the lock. run_session_watchdog owns previous_tick and calls
 * start_round whenever a tick answers true. The default start_round spawns a detached task on the
 * runtime that runs run_spawned_heartbeat, so the loop never waits on a round.
 */
#include "session/session_watchdog.hpp"

#include "core/runtime.hpp"
#include "session/heartbeat.hpp"
#include "session/session_scope.hpp"
#include "session/session_store.hpp"

namespace calvisk {

bool session_watchdog_tick(SessionStore& store, WallTime& previous_tick) {
  const Clock& clock = store.clock();
  const WallTime now_wall = clock.system_now();
  // A wall clock that went back counts as no gap.
  const auto gap = now_wall > previous_tick ? now_wall - previous_tick : WallTime::duration{0};
  previous_tick = now_wall;

  auto snapshot = current_session_snapshot(store);
  // No stored session means there is nothing to keep alive.
  if (!snapshot) return false;
  // Only a hint; the round's compare-and-exchange decides.
  if (snapshot->heartbeat_in_flight->load()) return false;

  auto guard = store.record().lock();
  // The lock can fail, the record can be empty, or the session can have been replaced since the
  // snapshot; in each case no round starts.
  if (!guard || !**guard || !same_session(***guard, *snapshot)) return false;
  SessionState& stored = ***guard;
  const MonoTime now = clock.monotonic_now();
  // After a jump, such as a resume from sleep, the round starts at once and the next regular one
  // falls a full period later.
  if (gap > kWallClockGapLimit) {
    stored.next_heartbeat_due = now + kHeartbeatPeriod;
    return true;
  }
  if (now < stored.next_heartbeat_due) return false;
  // One round however far behind; the next falls on the first period step after now.
  const auto behind = now - stored.next_heartbeat_due;
  // Worked example: due at 100 s and now at 250 s gives behind 150, steps 150/60+1 = 3, and due
  // becomes 280 s, the first step after now.
  const auto steps = behind / kHeartbeatPeriod + 1;
  stored.next_heartbeat_due += steps * std::chrono::duration_cast<MonoTime::duration>(kHeartbeatPeriod);
  return true;
}

namespace {

void start_round_on(Runtime& runtime, SessionStore& store) {
  runtime.spawn_session([&store] { run_spawned_heartbeat(store); }).detach();
}

}  // namespace

void run_session_watchdog(SessionStore& store, std::function<void()> start_round, std::chrono::milliseconds tick) {
  // Without a caller-supplied starter, rounds go to the process-wide runtime.
  if (!start_round) start_round = [&store] { start_round_on(Runtime::instance(), store); };
  AmbientTask task;
  WallTime previous_tick = store.clock().system_now();
  for (;;) {
    // Stopping the task is the loop's only exit.
    if (sleep_for(task.context(), tick) == WaitResult::Stopped) return;
    if (session_watchdog_tick(store, previous_tick)) start_round();
  }
}

TaskHandle<void> start_session_watchdog(SessionStore& store, Runtime& runtime, std::chrono::milliseconds tick) {
  return runtime.spawn_session([&store, &runtime, tick] {
    run_session_watchdog(store, [&store, &runtime] { start_round_on(runtime, store); }, tick);
  });
}

}  // namespace calvisk
