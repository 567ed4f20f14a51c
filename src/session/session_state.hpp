#pragma once
// One signed-in session and the small pure rules about it: identity, lease arithmetic on two clocks,
// the shape check of access tokens and the account service's session-ending codes.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "session/installation_key.hpp"
#include "session/session_clock.hpp"

namespace calvisk {

// The audience that the relay gateway writes into every session token; fixed per deployment.
inline constexpr std::string_view kRelayGatewayAudience = "brimova-gateway-api";
static_assert(kRelayGatewayAudience.size() == 19);

struct SessionState {
  std::string account_base_url;
  std::string gateway_base_url;
  std::string session_id;
  std::string access_token;
  std::string user_id;
  MonoTime lease_deadline{};
  MonoTime next_heartbeat_due{};
  // One flag shared by the stored record and every copy of it.
  std::shared_ptr<std::atomic<bool>> heartbeat_in_flight = std::make_shared<std::atomic<bool>>(false);
  // Always set on a stored session; empty only in records built by hand.
  std::optional<Ed25519Key> signing_key;
  std::uint64_t generation = 0;
  WallTime lease_expires_at{};
  std::uint8_t failed_rounds = 0;
};

// What a provider call needs to reach the relay gateway.
struct GatewaySession {
  std::string gateway_base_url;
  std::string access_token;
  std::string user_id;
};

// A full copy; the in-flight flag stays shared.
inline SessionState clone_session_state(const SessionState& state) { return state; }

// Sessions are the same exactly when generation and id agree.
inline bool same_session(const SessionState& a, const SessionState& b) {
  return a.generation == b.generation && a.session_id == b.session_id;
}

// The smaller of what is left on either clock; zero once either has passed.
std::chrono::nanoseconds lease_remaining(const SessionState& state, const Clock& clock);

// Lease length granted by a reply ("serverTime", "leaseExpiresAt", optional "accessToken"), after
// subtracting the round trip and a safety margin.
std::expected<std::chrono::nanoseconds, std::string> parse_session_lease(const nlohmann::json& reply,
                                                                         std::chrono::nanoseconds round_trip);

// Shape and claims of a session token for this session; the signature is not verified, only its length.
bool verify_session_token(std::string_view token, const SessionState& state);

// True when a reply body carries one of the codes with which the service ends a session.
bool is_session_ending_error(const nlohmann::json& body);

}  // namespace calvisk
