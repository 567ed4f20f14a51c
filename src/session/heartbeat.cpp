/*
 * Runs one heartbeat round that renews the signed-in session's access token and lease.
 * run_heartbeat_round claims the session's shared in-flight flag, then for up to max_attempts
 * sizes each attempt from the round budget and the lease left, builds a proof for the heartbeat
 * address, and sends it through send_session_heartbeat under a session watcher. A verified reply
 * is stored through renew. Failed attempts emit "reconnecting" and wait by back-off or Retry-After
 * while time remains; a round that ends without renewal goes to fail_heartbeat_round, which counts
 * failures and ends the session at five or once the lease is gone. Session-ending codes end the
 * session at once.
 */
#include "session/heartbeat.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <limits>

#include "core/json.hpp"
#include "net/http_client.hpp"
#include "session/request_proof.hpp"
#include "session/session_scope.hpp"
#include "session/session_store.hpp"
#include "session/session_texts.hpp"
#include "session/wire_dates.hpp"

namespace calvisk {

namespace {

using namespace std::chrono;

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

nanoseconds non_negative(nanoseconds d) { return std::max(d, nanoseconds{0}); }

// An attempt whose error text is one of these codes ends the session immediately instead of
// counting as a failed round.
bool is_session_ending_code(std::string_view text) {
  return text == "SESSION_PROOF_INVALID" || text == "ACCOUNT_DISABLED" || text == "SESSION_EXPIRED" ||
         text == "SESSION_REVOKED";
}

// Clears the in-flight flag however the round ends.
class InFlight {
 public:
  explicit InFlight(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  // Storing false on destruction means every return path of run_heartbeat_round, errors included,
  // lets a later round start.
  ~InFlight() { flag_->store(false); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// Writes the new token and lease only if the stored session is still the one the round started
// with, so a round that outlives a sign-out or a new sign-in cannot overwrite the newer state.
std::expected<nlohmann::json, std::string> renew(SessionStore& store, const SessionState& snapshot,
                                                 const nlohmann::json& data, std::string token, nanoseconds lease) {
  {
    auto guard = map_session_lock_poisoned(store);
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto& stored = **guard;
    if (!stored || !same_session(*stored, snapshot)) return fail(kSessionCancelled);
    const Clock& clock = store.clock();
    stored->access_token = std::move(token);
    stored->failed_rounds = 0;
    // The lease is recorded twice, as a monotonic deadline for the time checks and as a wall-clock
    // expiry; resetting failed_rounds makes later failures count from zero.
    stored->lease_deadline = clock.monotonic_now() + lease;
    stored->lease_expires_at = clock.system_now() + duration_cast<WallTime::duration>(lease);
  }
  // Emitted after the lock scope has closed.
  emit_session_state(store, snapshot, "connected", 0);
  // Missing fields come back as JSON null, so the reply always carries the same keys.
  auto member = [&](const char* key) {
    auto it = data.find(key);
    return it == data.end() ? nlohmann::json(nullptr) : *it;
  };
  return nlohmann::json{{"success", true},
                        {"data",
                         {{"sessionId", snapshot.session_id},
                          {"onlineDevices", member("onlineDevices")},
                          {"maxConcurrentDevices", member("maxConcurrentDevices")},
                          {"status", "connected"}}}};
}

// What is left of the budget and of the lease (from a fresh snapshot), or the snapshot's error.
std::expected<std::pair<nanoseconds, nanoseconds>, std::string> time_left(SessionStore& store, const HeartbeatPolicy& policy,
                                                                         MonoTime round_start) {
  const Clock& clock = store.clock();
  // Example: a 54 s budget with 20 s since round_start leaves 34 s; once past the budget the value
  // clamps to zero.
  nanoseconds budget_left = non_negative(policy.round_budget - (clock.monotonic_now() - round_start));
  // The lease is read from a fresh snapshot, so it reflects the stored session now, not the
  // round's starting copy.
  auto fresh = current_session_snapshot(store);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  return std::pair{budget_left, lease_remaining(*fresh, clock)};
}

}  // namespace

// Example: a stored count of 3 becomes 4 and the session survives while lease remains; 4 becomes 5
// and ends it. The stored count never goes above 5.
std::string fail_heartbeat_round(SessionStore& store, const SessionState& snapshot) {
  bool end = false;
  {
    auto guard = map_session_lock_poisoned(store);
    if (!guard) return guard.error();
    auto& stored = **guard;
    if (!stored || !same_session(*stored, snapshot)) return std::string(kSessionCancelled);
    unsigned n = std::min(255u, static_cast<unsigned>(stored->failed_rounds) + 1);
    stored->failed_rounds = static_cast<std::uint8_t>(std::min(n, 5u));
    end = n >= 5 || lease_remaining(*stored, store.clock()) == nanoseconds{0};
  }
  // end_session runs outside the lock scope; kHeartbeatRoundFailed is returned whether or not the
  // session ended.
  if (end) end_session(store, snapshot, true);
  return std::string(kHeartbeatRoundFailed);
}

// Accepts delay-seconds, with an optional leading plus, or an HTTP date; any byte outside
// printable ASCII and tab rejects the whole value.
std::optional<nanoseconds> parse_retry_after(std::optional<std::string_view> value, WallTime now) {
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    if (!((c >= 0x20 && c <= 0x7e) || c == '\t')) return std::nullopt;
  }
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); })) {
    std::uint64_t secs = 0;
    bool overflow = false;
    for (char c : digits) {
      auto digit = static_cast<std::uint64_t>(c - '0');
      // Overflow is only flagged and the loop runs on; a flagged value skips the seconds form and
      // falls through to the date parsing below.
      if (secs > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
      secs = secs * 10 + digit;
    }
    if (!overflow) {
      // Delays beyond what a duration holds are as good as forever for a 54-second round.
      constexpr std::uint64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
      return duration_cast<nanoseconds>(seconds(static_cast<std::int64_t>(std::min(secs, kMaxSeconds))));
    }
  }
  auto date = parse_rfc2822(*value);
  if (!date) return std::nullopt;
  // The delay is the date minus the current UTC time; a date already past gives a negative delay
  // and nothing is returned.
  const nanoseconds delay = saturating_difference(*date, utc_time_of(now));
  // Only a date already past gives nothing; "now" means retry at once.
  if (delay < nanoseconds{0}) return std::nullopt;
  return delay;
}

// Example: a 5 s attempt timeout, 34 s of budget and 3 s of lease give 3 s; negative inputs count
// as zero, so a spent budget gives zero, which the round treats as failure.
nanoseconds heartbeat_attempt_limit(const HeartbeatPolicy& policy, nanoseconds budget_left, nanoseconds lease_left) {
  nanoseconds remaining = std::min(non_negative(budget_left), non_negative(lease_left));
  return std::min(policy.attempt_timeout, remaining);
}

std::optional<nanoseconds> heartbeat_wait_after(const HeartbeatPolicy& policy, int index,
                                                std::optional<nanoseconds> retry_after, nanoseconds budget_left,
                                                nanoseconds lease_left) {
  // No wait follows the last attempt: with max_attempts 3, index 2 returns nothing.
  if (index + 1 >= policy.max_attempts) return std::nullopt;
  nanoseconds wait = retry_after ? *retry_after
                                 : policy.backoff[std::min<std::size_t>(index, policy.backoff.size() - 1)];
  if (wait >= std::min(non_negative(budget_left), non_negative(lease_left))) return std::nullopt;
  return wait;
}

std::expected<HeartbeatReply, std::string> send_session_heartbeat(SessionStore& store, const SessionState& snapshot,
                                                                  const Url& address, const std::string& proof,
                                                                  nanoseconds limit, MonoTime started) {
  // The token comes from the snapshot and the proof from the caller; the body names the session
  // being renewed.
  HttpRequest request{"POST",
                      address.href(),
                      {HttpHeader{"Authorization", "Bearer " + snapshot.access_token, true},
                       HttpHeader{"DPoP", proof, true}},
                      JsonBody{nlohmann::json{{"sessionId", snapshot.session_id}}}};
  HttpOptions options;
  // The attempt limit becomes the transfer deadline, rounded up to whole milliseconds and at least
  // 1 ms; redirects are off so the credentials stay on this address.
  options.deadline = std::max(milliseconds{1}, ceil<milliseconds>(limit));
  options.redirects.follow = false;

  int status = 0;
  std::optional<std::string> retry_after_header;
  std::string body;
  bool headers_seen = false;
  bool too_large = false;
  HttpSink sink = HttpSink::pieces([&](std::string_view piece) {
    // Returning false stops the transfer once the body would pass kHeartbeatReplyLimit; too_large
    // lets the error mapping below report that case on its own.
    if (body.size() + piece.size() > kHeartbeatReplyLimit) {
      too_large = true;
      return false;
    }
    body.append(piece);
    return true;
  });
  sink.on_headers = [&](int code, const HttpHeaders& headers) {
    headers_seen = true;
    status = code;
    // Only Retry-After is kept from the headers, and it is used only for a 429 reply.
    if (auto value = headers.get("retry-after")) retry_after_header = std::string(*value);
    return true;
  };

  AmbientTask task;
  TaskContext& ctx = task.context();
  auto fired = std::make_shared<std::atomic<bool>>(false);
  // The watcher is this exchange's own and goes first on every wake-up.
  const CancelCheck stop = [watcher = session_watcher(store, snapshot, fired), &ctx] {
    return watcher() || ctx.stop_requested();
  };
  HttpResult result = HttpClient{}.perform(request, options, sink, stop);
  if (fired->load()) return fail(kSessionCancelled);
  // Failures map in order: oversized body, timeout, no headers at all as a network error, then a
  // failure while reading the body.
  if (!result) {
    if (too_large) return fail(kHeartbeatTooLarge);
    if (result.error().kind == HttpErrorKind::DeadlineExceeded) return fail(kHeartbeatTimedOut);
    if (!headers_seen) return fail(kSessionNetwork);
    return fail(kHeartbeatReadFailed);
  }
  const Clock& clock = store.clock();
  std::optional<nanoseconds> retry_after;
  if (status == 429) {
    retry_after = parse_retry_after(retry_after_header ? std::optional<std::string_view>(*retry_after_header)
                                                       : std::nullopt,
                                    clock.system_now());
  }
  auto parsed = json_parse(body);
  if (!parsed) return fail(kHeartbeatUnparsable);
  // Returns the server's own code string when there is one, which run_heartbeat_round then matches
  // with is_session_ending_code; otherwise kSessionExpired.
  if (is_session_ending_error(*parsed)) {
    auto code = parsed->find("code");
    if (code != parsed->end() && code->is_string()) return std::unexpected(code->get<std::string>());
    return fail(kSessionExpired);
  }
  HeartbeatReply reply;
  // Measured from the caller's start time to after the body is parsed; parse_session_lease uses
  // it.
  reply.round_trip = duration_cast<nanoseconds>(clock.monotonic_now() - started);
  reply.retry_after = retry_after;
  // Example: status 200 with {"success": false} is not accepted, while status 200 with success
  // true or no success field is; no non-2xx status is. An unaccepted reply leaves body unset but
  // still carries retry_after.
  bool accepted = status >= 200 && status <= 299 &&
                  !(parsed->is_object() && parsed->contains("success") && (*parsed)["success"].is_boolean() &&
                    !(*parsed)["success"].get<bool>());
  if (accepted) reply.body = std::move(*parsed);
  return reply;
}

// True only if the whole wait elapsed and the watcher did not fire; the stop pushed on the task
// context stays in place until watch is destroyed.
bool wait_heartbeat_or_cancel(SessionStore& store, nanoseconds wait, const SessionState& snapshot) {
  AmbientTask task;
  auto fired = std::make_shared<std::atomic<bool>>(false);
  auto watch = task.context().push_stop(session_watcher(store, snapshot, fired));
  return store.clock().sleep(task.context(), wait) == WaitResult::Done && !fired->load();
}

std::expected<nlohmann::json, std::string> run_heartbeat_round(SessionStore& store, const HeartbeatPolicy& policy) {
  auto snapshot = current_session_snapshot(store);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  bool expected_idle = false;
  // One round per session at a time: a second caller finds the flag set and gets a "retrying"
  // reply without sending anything.
  if (!snapshot->heartbeat_in_flight->compare_exchange_strong(expected_idle, true)) {
    return nlohmann::json{{"success", true}, {"data", {{"status", "retrying"}}}};
  }
  InFlight in_flight(snapshot->heartbeat_in_flight);
  const Clock& clock = store.clock();
  const MonoTime round_start = clock.monotonic_now();

  for (int index = 0; index < policy.max_attempts; ++index) {
    // Each attempt checks the session first, then sizes its limit; a zero limit means the budget
    // or lease is spent and the round fails at once.
    if (auto current = check_session_current(store, *snapshot); !current) return std::unexpected(current.error());
    auto left = time_left(store, policy, round_start);
    if (!left) return std::unexpected(std::move(left.error()));
    nanoseconds limit = heartbeat_attempt_limit(policy, left->first, left->second);
    if (limit == nanoseconds{0}) return std::unexpected(fail_heartbeat_round(store, *snapshot));

    // outcome starts as a failure, so an unparsable heartbeat address counts as a failed attempt.
    std::expected<HeartbeatReply, std::string> outcome = fail("heartbeat address invalid");
    if (auto address = Url::parse(snapshot->account_base_url + "/api/client/sessions/heartbeat")) {
      // A missing signing key becomes kSessionStateBroken and goes through the same error handling
      // as any other proof failure.
      auto proof = snapshot->signing_key ? build_dpop_proof(*snapshot->signing_key, "POST", *address)
                                         : std::expected<std::string, std::string>(fail(kSessionStateBroken));
      if (proof) {
        outcome = send_session_heartbeat(store, *snapshot, *address, *proof, limit, clock.monotonic_now());
      } else {
        outcome = std::unexpected(std::move(proof.error()));
      }
    }

    // Checked again after the send, so a session replaced or ended during the attempt returns its
    // error instead of being renewed or counted.
    if (auto current = check_session_current(store, *snapshot); !current) return std::unexpected(current.error());
    if (!outcome && is_session_ending_code(outcome.error())) {
      end_session(store, *snapshot, true);
      return std::unexpected(std::move(outcome.error()));
    }
    std::optional<nanoseconds> retry_after;
    if (outcome) {
      retry_after = outcome->retry_after;
      const nlohmann::json& body = outcome->body;
      nlohmann::json data = body.is_object() && body.contains("data") ? body["data"] : nlohmann::json(nullptr);
      std::string token;
      if (data.is_object() && data.contains("accessToken") && data["accessToken"].is_string()) {
        token = data["accessToken"].get<std::string>();
      }
      bool same_id = data.is_object() && data.contains("sessionId") && data["sessionId"].is_string() &&
                     data["sessionId"].get<std::string>() == snapshot->session_id;
      // Renewal needs a token verify_session_token accepts for this session, the same sessionId,
      // and a lease parse_session_lease can read; anything less is a failed attempt.
      if (verify_session_token(token, *snapshot) && same_id) {
        if (auto lease = parse_session_lease(data, outcome->round_trip)) {
          return renew(store, *snapshot, data, std::move(token), *lease);
        }
      }
    }

    // A failed attempt; its own text goes no further.
    emit_session_state(store, *snapshot, "reconnecting", snapshot->failed_rounds);
    if (index + 1 >= policy.max_attempts) break;
    auto again = time_left(store, policy, round_start);
    if (!again) return std::unexpected(std::move(again.error()));
    auto wait = heartbeat_wait_after(policy, index, retry_after, again->first, again->second);
    // No wait fits in the time left, so the round ends as failed without further attempts.
    if (!wait) break;
    // An interrupted wait returns kSessionCancelled without counting a failed round.
    if (!wait_heartbeat_or_cancel(store, *wait, *snapshot)) return fail(kSessionCancelled);
  }
  return std::unexpected(fail_heartbeat_round(store, *snapshot));
}

std::expected<nlohmann::json, std::string> client_heartbeat(SessionStore& store) {
  return run_heartbeat_round(store);
}

// The result is discarded; failures still act on the store through fail_heartbeat_round and
// end_session.
void run_spawned_heartbeat(SessionStore& store) { (void)run_heartbeat_round(store); }

}  // namespace calvisk
