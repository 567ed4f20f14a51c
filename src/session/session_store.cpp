/*
 * Implements the store's operations on its one guarded record. Each operation locks the record,
 * treats a broken lock as a refusal, and compares sessions by generation and id. A session is
 * stored only under the generation that is current when it was built, so reset_session_store
 * cancels a sign-in still under way. Removed records are moved into a local declared before the
 * guard, so they are destroyed after the lock is released. Events reach the sink while the store
 * lock is held.
 */
#include "session/session_store.hpp"

#include "session/session_scope.hpp"
#include "session/session_texts.hpp"

namespace calvisk {

namespace {

nlohmann::json state_event(const SessionState& session, std::string_view status, std::uint8_t failures,
                           std::string_view message) {
  return nlohmann::json{{"failures", failures},
                        {"generation", session.generation},
                        {"message", message},
                        {"sessionId", session.session_id},
                        {"status", status}};
}

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace

void SessionStore::set_event_sink(SessionEventSink sink) {
  std::lock_guard lock(sink_mutex_);
  // An empty function also counts as installed here; emit then sends nothing.
  if (!sink_) sink_ = std::move(sink);
}

void SessionStore::emit(std::string_view event, nlohmann::json payload) {
  // The sink runs under sink_mutex_, so events from different threads reach it one at a time.
  std::lock_guard lock(sink_mutex_);
  if (!sink_ || !*sink_) return;
  try {
    (*sink_)(std::string(event), std::move(payload));
  } catch (...) {
    // A failed event is dropped; it must not break the store's lock.
  }
}

SessionStore& session_store() {
  static SessionStore store;
  return store;
}

std::uint64_t reset_session_store(SessionStore& store) {
  // Declared first so that the old record is dropped (its key wiped) after the lock is released.
  std::optional<SessionState> old;
  std::uint64_t next = 0;
  // A broken lock still advances the counter, so that every older session stops passing checks, and
  // still gives up the record, so that no key material outlives the session.
  store.record_.scrub([&](std::optional<SessionState>& record) {
    // fetch_add gives the old value, so a counter at 4 becomes 5, and 5 is returned.
    next = store.generation_.fetch_add(1) + 1;
    old = std::exchange(record, std::nullopt);
  });
  return next;
}

std::expected<void, std::string> store_session_state(SessionStore& store, SessionState state) {
  if (!verify_session_token(state.access_token, state)) return fail(kSessionTokenInvalid);
  std::optional<SessionState> old;
  auto guard = store.record().lock();
  if (!guard) return fail(kSessionStateBroken);
  // A reset since this session took its generation has moved the counter, so a session built at 5
  // is refused once the counter reads 6.
  if (store.generation() != state.generation) return fail(kSessionCancelled);
  old = std::exchange(**guard, std::move(state));
  return {};
}

std::expected<void, std::string> check_session_current(SessionStore& store, const SessionState& snapshot) {
  {
    auto guard = store.record().lock();
    if (!guard) return fail(kSessionStateBroken);
    const auto& stored = **guard;
    if (!stored || !same_session(*stored, snapshot)) return fail(kSessionCancelled);
    // The lock is released before end_session is called, because end_session locks the record
    // itself.
    if (lease_remaining(*stored, store.clock()) > std::chrono::nanoseconds{0}) return {};
  }
  end_session(store, snapshot, true);
  return fail(kSessionExpired);
}

std::expected<SessionState, std::string> current_session_snapshot(SessionStore& store) {
  std::optional<SessionState> copy;
  {
    auto guard = store.record().lock();
    if (!guard) return fail(kSessionStateBroken);
    if (!**guard) return fail(kSessionSignedOut);
    copy = clone_session_state(***guard);
  }
  // The scope is read after the store's lock is released; innermost_session_scope takes the scope
  // stack's own lock.
  if (auto scope = innermost_session_scope(); scope && !same_session(*scope, *copy)) {
    return fail(kSessionCancelled);
  }
  if (lease_remaining(*copy, store.clock()) == std::chrono::nanoseconds{0}) {
    end_session(store, *copy, true);
    return fail(kSessionExpired);
  }
  return std::move(*copy);
}

std::expected<GatewaySession, std::string> current_gateway_session(SessionStore& store) {
  auto snapshot = current_session_snapshot(store);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  return GatewaySession{std::move(snapshot->gateway_base_url), std::move(snapshot->access_token),
                        std::move(snapshot->user_id)};
}

bool end_session(SessionStore& store, const SessionState& session, bool notify) {
  std::optional<SessionState> old;
  auto guard = store.record().lock();
  if (!guard) return false;
  if (!**guard || !same_session(***guard, session)) return false;
  old = std::exchange(**guard, std::nullopt);
  // The event reports failures 5 and the signed-out text, whatever ended the session.
  if (notify) store.emit(kSessionStateEvent, state_event(*old, "expired", 5, kSessionSignedOut));
  return true;
}

void emit_session_state(SessionStore& store, const SessionState& session, std::string_view status,
                        std::uint8_t failures) {
  auto guard = store.record().lock();
  if (!guard) return;
  if (!**guard || !same_session(***guard, session)) return;
  // Only the reconnecting status carries a message; every other status sends an empty one.
  std::string_view message = status == "reconnecting" ? kSessionReconnectingMessage : std::string_view{};
  store.emit(kSessionStateEvent, state_event(session, status, failures, message));
}

std::expected<Guarded<std::optional<SessionState>>::Guard, std::string> map_session_lock_poisoned(
    SessionStore& store) {
  auto guard = store.record().lock();
  if (!guard) return fail(kSessionStateBroken);
  return std::move(*guard);
}

}  // namespace calvisk
