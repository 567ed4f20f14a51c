#pragma once
// Heartbeat rounds: up to four attempts within 54 s to renew the session's token and lease. The
// decisions (limits, waits, retry-after) are pure functions of the session, the policy and the clocks.
#include <array>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/url.hpp"
#include "session/session_clock.hpp"
#include "session/session_state.hpp"

namespace calvisk {

class SessionStore;

inline constexpr std::string_view kHeartbeatRoundFailed = "SESSION_NETWORK:心跳本轮续租失败";
inline constexpr std::string_view kHeartbeatTimedOut = "SESSION_NETWORK:心跳超时";
inline constexpr std::string_view kHeartbeatReadFailed = "SESSION_NETWORK:心跳响应读取失败";
inline constexpr std::string_view kHeartbeatTooLarge = "SESSION_NETWORK:心跳响应过大";
inline constexpr std::string_view kHeartbeatUnparsable = "SESSION_NETWORK:心跳响应解析失败";

inline constexpr std::size_t kHeartbeatReplyLimit = 65'536;

struct HeartbeatPolicy {
  std::chrono::nanoseconds attempt_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds round_budget = std::chrono::seconds(54);
  std::array<std::chrono::nanoseconds, 3> backoff{std::chrono::seconds(2), std::chrono::seconds(4),
                                                  std::chrono::seconds(8)};
  int max_attempts = 4;
};

struct HeartbeatReply {
  nlohmann::json body;  // null when the reply was refused (status or "success": false)
  std::chrono::nanoseconds round_trip{0};
  std::optional<std::chrono::nanoseconds> retry_after;
};

// Seconds ("3", "+5") or an RFC 2822 date; nothing for anything else or a date in the past.
std::optional<std::chrono::nanoseconds> parse_retry_after(std::optional<std::string_view> value, WallTime now);

// The time an attempt may take: the attempt timeout cut to what the budget and the lease leave; zero
// means no attempt may begin.
std::chrono::nanoseconds heartbeat_attempt_limit(const HeartbeatPolicy& policy, std::chrono::nanoseconds budget_left,
                                                 std::chrono::nanoseconds lease_left);

// The wait after failed attempt `index` (0-based), or nothing when the round must fail instead: after
// the last attempt, or when the wait would reach the budget's or the lease's end.
std::optional<std::chrono::nanoseconds> heartbeat_wait_after(const HeartbeatPolicy& policy, int index,
                                                             std::optional<std::chrono::nanoseconds> retry_after,
                                                             std::chrono::nanoseconds budget_left,
                                                             std::chrono::nanoseconds lease_left);

// One exchange with the account service; a failure text or the reply.
std::expected<HeartbeatReply, std::string> send_session_heartbeat(SessionStore& store, const SessionState& snapshot,
                                                                  const Url& address, const std::string& proof,
                                                                  std::chrono::nanoseconds limit, MonoTime started);

// Sleeps on the store's clock unless the session stops being current first (false then).
bool wait_heartbeat_or_cancel(SessionStore& store, std::chrono::nanoseconds wait, const SessionState& snapshot);

// The end of a failed round: one more failed round counted (at most 5) on the stored session when it is
// still the snapshot's, which ends (with the "expired" event) at the fifth or when its lease has run
// out. Gives "SESSION_NETWORK:心跳本轮续租失败", "SESSION_CANCELLED" or "会话状态异常".
std::string fail_heartbeat_round(SessionStore& store, const SessionState& snapshot);

// One round for the stored session.
std::expected<nlohmann::json, std::string> run_heartbeat_round(SessionStore& store,
                                                               const HeartbeatPolicy& policy = {});

// The command "client_heartbeat": one round; its record's fields are not read.
std::expected<nlohmann::json, std::string> client_heartbeat(SessionStore& store);

// A round started by the watchdog; its answer is dropped.
void run_spawned_heartbeat(SessionStore& store);

}  // namespace calvisk
