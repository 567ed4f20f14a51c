#pragma once
// The watchdog: every 250 ms it looks at the stored session and starts a heartbeat round when one is
// due (every 60 s from sign-in) or at once after the wall clock jumped (sleep, resume, a clock change).
#include <chrono>
#include <functional>

#include "core/runtime.hpp"
#include "session/session_clock.hpp"

namespace calvisk {

class SessionStore;

inline constexpr std::chrono::milliseconds kWatchdogTick{250};
inline constexpr std::chrono::seconds kHeartbeatPeriod{60};
inline constexpr std::chrono::seconds kWallClockGapLimit{5};

// One tick: `previous_tick` is the wall-clock time of the tick before and is moved to now. Moves the
// session's due time and answers true when a round should start.
bool session_watchdog_tick(SessionStore& store, WallTime& previous_tick);

// Ticks every `tick` until the calling task stops; each round it wants goes to `start_round` (by
// default a detached task on the process runtime's session threads running run_spawned_heartbeat).
void run_session_watchdog(SessionStore& store, std::function<void()> start_round = {},
                          std::chrono::milliseconds tick = kWatchdogTick);

// Starts the watchdog on the runtime's session threads, where its rounds run too: no command can take
// them, so however many commands wait, a round starts on time. Cancelling the handle's context stops it.
TaskHandle<void> start_session_watchdog(SessionStore& store, Runtime& runtime = Runtime::instance(),
                                        std::chrono::milliseconds tick = kWatchdogTick);

}  // namespace calvisk
