/*
 * Implements the pure session rules. lease_remaining measures a session against both clocks, and
 * parse_session_lease turns a reply into a lease length. verify_session_token checks a token's
 * three parts and claims but not its signature. is_session_ending_error picks out the service's
 * session-ending codes. The local helpers read JSON without throwing, so a missing, mistyped or
 * unparseable value becomes nullopt, which each caller turns into a refusal.
 */
#include "session/session_state.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "core/base64.hpp"
#include "session/session_texts.hpp"
#include "session/wire_dates.hpp"

namespace calvisk {

namespace {

using namespace std::chrono;

std::optional<UtcTime> read_rfc3339_member(const nlohmann::json& reply, const char* key) {
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find(key);
  if (it == reply.end() || !it->is_string()) return std::nullopt;
  return parse_rfc3339(it->get_ref<const std::string&>());
}

std::optional<std::int64_t> read_i64(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // An unsigned value above the int64 maximum, or any float, gives nullopt rather than a wrapped
  // or rounded number.
  if (it->is_number_unsigned()) {
    auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

std::optional<nlohmann::json> decode_json_part(std::string_view part) {
  auto bytes = base64url_decode_unpadded(part);
  if (!bytes) return std::nullopt;
  auto parsed = nlohmann::json::parse(*bytes, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}


// The renewal token's times must fit the lease it comes with.
bool token_fits_lease(std::string_view token, UtcTime server_time, UtcTime lease_end) {
  auto dot = token.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view rest = token.substr(dot + 1);
  // The claims are the text between the first and second dots; with no second dot, everything
  // after the first dot.
  std::string_view claims_part = rest.substr(0, rest.find('.'));
  auto claims = decode_json_part(claims_part);
  if (!claims || !claims->is_object()) return false;
  // A missing iat defaults to the int64 maximum and so fails below; a missing exp defaults to 0
  // and fails for any server time from the epoch on.
  std::int64_t iat = read_i64(*claims, "iat").value_or(std::numeric_limits<std::int64_t>::max());
  std::int64_t exp = read_i64(*claims, "exp").value_or(0);
  // Whole seconds of any date the server may write stay far from the ends of 64 bits.
  const std::int64_t s = server_time.seconds;
  const std::int64_t l = lease_end.seconds;
  // iat may lead the server by one second, and exp must be after the server time and no earlier
  // than the lease end. With server 1000 and lease end 1300, iat 1001 with exp 1300 passes, while
  // exp 1299 fails.
  return iat <= s + 1 && exp > s && exp >= l;
}

}  // namespace

nanoseconds lease_remaining(const SessionState& state, const Clock& clock) {
  nanoseconds mono = std::max(nanoseconds{0}, duration_cast<nanoseconds>(state.lease_deadline - clock.monotonic_now()));
  nanoseconds wall = std::max(nanoseconds{0}, duration_cast<nanoseconds>(state.lease_expires_at - clock.system_now()));
  // If the monotonic deadline is 30 s away but the wall expiry is 10 s away, 10 s are left.
  return std::min(mono, wall);
}

std::expected<nanoseconds, std::string> parse_session_lease(const nlohmann::json& reply, nanoseconds round_trip) {
  auto server_time = read_rfc3339_member(reply, "serverTime");
  if (!server_time) return std::unexpected(std::string(kSessionNoServerTime));
  auto lease_end = read_rfc3339_member(reply, "leaseExpiresAt");
  if (!lease_end) return std::unexpected(std::string(kSessionNoLease));
  if (auto token = reply.find("accessToken"); token != reply.end() && token->is_string()) {
    if (!token_fits_lease(token->get_ref<const std::string&>(), *server_time, *lease_end)) {
      return std::unexpected(std::string(kSessionNoRenewalToken));
    }
  }
  // Held at the ends rather than wrapped, so that a lease of any date gets its true comparison.
  nanoseconds d = std::max(nanoseconds{0}, saturating_difference(*lease_end, *server_time));
  // Trace: serverTime 12:00:00 with leaseExpiresAt 12:05:30 gives 330 s, capped to 300 s. A 2 s
  // round trip leaves 298 s, and the 100 ms margin leaves 297.9 s. A result of exactly zero is
  // refused as expired.
  d = std::min<nanoseconds>(d, seconds{300});
  if (round_trip > d) return std::unexpected(std::string(kSessionExpired));
  d -= round_trip;
  if (d < milliseconds{100}) return std::unexpected(std::string(kSessionExpired));
  d -= milliseconds{100};
  if (d == nanoseconds{0}) return std::unexpected(std::string(kSessionExpired));
  return d;
}

bool verify_session_token(std::string_view token, const SessionState& state) {
  std::string_view parts[3];
  std::size_t count = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = token.find('.', start);
    // This is checked before each part is added, so a fourth part refuses the token; fewer than
    // three is caught after the loop.
    if (count == 3) return false;
    parts[count++] = token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != 3) return false;
  auto header = decode_json_part(parts[0]);
  auto claims = decode_json_part(parts[1]);
  if (!header || !claims || !header->is_object() || !claims->is_object()) return false;
  auto alg = header->find("alg");
  if (alg == header->end() || *alg != "EdDSA") return false;
  auto text_claim_is = [&](const char* key, std::string_view expected) {
    auto it = claims->find(key);
    return it != claims->end() && it->is_string() && it->get_ref<const std::string&>() == expected;
  };
  if (!text_claim_is("sid", state.session_id) || !text_claim_is("sub", state.user_id)) return false;
  if (!text_claim_is("aud", kRelayGatewayAudience)) return false;
  auto exp = read_i64(*claims, "exp");
  auto iat = read_i64(*claims, "iat");
  // Both times must be non-negative, iat must be before exp, and the lifetime may be at most 360
  // s: iat 1000 with exp 1360 passes, exp 1361 fails.
  if (!exp || !iat || *exp < 0 || *iat < 0 || *iat >= *exp || *exp - *iat > 360) return false;
  auto signature = base64url_decode_unpadded(parts[2]);
  // Only the decoded length is checked; an Ed25519 signature is 64 bytes.
  return signature && signature->size() == 64;
}

bool is_session_ending_error(const nlohmann::json& body) {
  if (!body.is_object()) return false;
  const nlohmann::json* code = nullptr;
  // A top-level "code" is used even when it is not a string; then the nested error.code is never
  // read and the answer is false.
  if (auto it = body.find("code"); it != body.end()) {
    code = &*it;
  } else if (auto error = body.find("error"); error != body.end() && error->is_object()) {
    if (auto inner = error->find("code"); inner != error->end()) code = &*inner;
  }
  if (code == nullptr || !code->is_string()) return false;
  const auto& text = code->get_ref<const std::string&>();
  return text == "SESSION_PROOF_INVALID" || text == "ACCOUNT_DISABLED" || text == "SESSION_EXPIRED" ||
         text == "SESSION_REVOKED";
}

}  // namespace calvisk
