#pragma once
// The one stored session of the process, behind a lock that reports itself broken, with the generation
// counter that every sign-in advances. Every operation here is short and does no network or disk work;
// the "client-session-state" events are handed to the sink while the lock is held, so the sink must
// only queue them (to the main loop) and never call back into the store.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/guarded.hpp"
#include "session/session_clock.hpp"
#include "session/session_state.hpp"

namespace calvisk {

inline constexpr std::string_view kSessionStateEvent = "client-session-state";

// Receives the session runtime's events; installed once, by the shell's setup step.
using SessionEventSink = std::function<void(std::string event, nlohmann::json payload)>;

class SessionStore {
 public:
  explicit SessionStore(const Clock& clock = system_clocks()) : clock_(clock) {}
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  const Clock& clock() const { return clock_; }
  // The first sink stays; later ones are dropped. No event goes out before one is installed.
  void set_event_sink(SessionEventSink sink);
  // Sends one event, swallowing a failing sink.
  void emit(std::string_view event, nlohmann::json payload);

  std::uint64_t generation() const { return generation_.load(); }

  // Sign-ins in the order they were accepted: a newer one overtakes every older one, which then ends with
  // "SESSION_CANCELLED", whether it still waits for its thread or is under way. Gives the new one's turn.
  std::uint64_t take_sign_in_turn() { return ++sign_in_turns_; }
  bool sign_in_overtaken(std::uint64_t turn) const { return sign_in_turns_.load() != turn; }
  Guarded<std::optional<SessionState>>& record() { return record_; }

 private:
  friend std::uint64_t reset_session_store(SessionStore& store);

  const Clock& clock_;
  Guarded<std::optional<SessionState>> record_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> sign_in_turns_{0};
  std::mutex sink_mutex_;
  std::optional<SessionEventSink> sink_;
};

// The process-wide store, on the real clocks.
SessionStore& session_store();

// Empties the store and advances the generation (even on a broken lock); gives the new generation.
std::uint64_t reset_session_store(SessionStore& store);

// Stores a freshly signed-in session unless its token is malformed, the lock is broken, or a newer
// sign-in has begun since it took its generation.
std::expected<void, std::string> store_session_state(SessionStore& store, SessionState state);

// Whether the snapshot is still the stored, usable session. A stored lease that has run out ends the
// session (with the "expired" event) and gives "SESSION_EXPIRED".
std::expected<void, std::string> check_session_current(SessionStore& store, const SessionState& snapshot);

// A copy of the stored session. Inside a session scope, a stored session other than the scope's is
// refused, so a command never picks up the credentials of a newer session.
std::expected<SessionState, std::string> current_session_snapshot(SessionStore& store);

std::expected<GatewaySession, std::string> current_gateway_session(SessionStore& store);

// Removes the stored session when it is the given one; with notify, the pages hear "expired".
bool end_session(SessionStore& store, const SessionState& session, bool notify);

// Tells the pages how the given session fares, when it is still the stored one.
void emit_session_state(SessionStore& store, const SessionState& session, std::string_view status,
                        std::uint8_t failures);

// Locks the store for a short step, or gives "会话状态异常" when the lock is broken.
std::expected<Guarded<std::optional<SessionState>>::Guard, std::string> map_session_lock_poisoned(
    SessionStore& store);

}  // namespace calvisk
