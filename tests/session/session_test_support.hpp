/*
 * make_session builds a record whose token names the record's own session id and user id, and
 * whose lease is measured from the store's clock, so a ManualClock advance or wall jump can expire
 * it. sign_in_by_hand resets the store for a new generation and stores such a record, throwing
 * with the store's error text if storing fails. RecordedEvents serves as a store's event sink and
 * hands back the payloads in arrival order.
 */
#pragma once
// Shared pieces of the session tests: a store on a manual clock that records its events, and sessions
// with well-formed tokens.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "core/ed25519.hpp"
#include "core/json.hpp"
#include "session/session_store.hpp"

namespace calvisk::test {

// The mutex guards `events` because the sink and payloads() may run on different threads.
struct RecordedEvents {
  std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::json>> events;

  SessionEventSink sink() {
    // The lambda captures `this`, so the sink writes into this recorder, which must outlive any
    // store holding it.
    return [this](std::string name, nlohmann::json payload) {
      std::lock_guard lock(mutex);
      events.emplace_back(std::move(name), std::move(payload));
    };
  }
  std::vector<nlohmann::json> payloads() {
    std::lock_guard lock(mutex);
    std::vector<nlohmann::json> out;
    // Event names are dropped; tests compare only the payloads, in the order they were emitted.
    for (auto& [name, payload] : events) out.push_back(payload);
    return out;
  }
};

// Builds header.payload.signature from unpadded base64url parts; the signature is 64 filler bytes,
// so only the shape and claims are well-formed, and sid and sub follow the arguments so a record
// can match its token or be made not to.
inline std::string well_formed_token(const std::string& sid, const std::string& sub) {
  auto part = [](const nlohmann::json& v) { return base64url_encode_unpadded(json_compact(v)); };
  return part({{"alg", "EdDSA"}, {"typ", "JWT"}}) + "." +
         part({{"aud", "brimova-gateway-api"}, {"exp", 1300}, {"iat", 1000}, {"sid", sid}, {"sub", sub}}) + "." +
         base64url_encode_unpadded(std::string(64, 'x'));
}

// A session for `generation` with a lease of `lease` on the store's clock.
inline SessionState make_session(SessionStore& store, std::uint64_t generation, std::string id = "s-1",
                                 std::chrono::nanoseconds lease = std::chrono::seconds(300)) {
  SessionState state;
  state.account_base_url = "http://127.0.0.1:9";
  state.gateway_base_url = "http://127.0.0.1:9/gateway/newapi";
  state.session_id = std::move(id);
  state.user_id = "1024";
  state.access_token = well_formed_token(state.session_id, state.user_id);
  state.generation = generation;
  // Both lease bounds come from the store's clock, monotonic for the deadline and wall time for
  // the expiry stamp.
  state.lease_deadline = store.clock().monotonic_now() + lease;
  state.lease_expires_at =
      store.clock().system_now() + std::chrono::duration_cast<WallTime::duration>(lease);
  // The first heartbeat is due at once.
  state.next_heartbeat_due = store.clock().monotonic_now();
  auto key = Ed25519Key::generate();
  state.signing_key = *key;
  return state;
}

// Signs in a hand-made session: reset, then store.
inline SessionState sign_in_by_hand(SessionStore& store, std::string id = "s-1",
                                    std::chrono::nanoseconds lease = std::chrono::seconds(300)) {
  auto generation = reset_session_store(store);
  SessionState state = make_session(store, generation, std::move(id), lease);
  auto stored = store_session_state(store, state);
  // A refused store becomes an exception carrying the store's error text.
  if (!stored) throw std::runtime_error(stored.error());
  return state;
}

}  // namespace calvisk::test
