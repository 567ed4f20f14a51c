#pragma once
// Small rules the gateway video routes share: the page's credential copies, task ids, task addresses
// and the answer of a creation.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/url.hpp"
#include "session/session_clock.hpp"

namespace calvisk {

// The page's accessToken and userId copies must not be blank (the session's own are sent).
class SessionStore;

// The signed-in session's gateway address, checked: the base every gateway video route joins onto.
std::expected<Url, std::string> session_gateway_base(SessionStore& store);

bool has_page_credentials(std::string_view access_token, std::string_view user_id);

// One or more ASCII letters, digits, "_" and "-", at most `max_chars` of them when given.
bool is_task_id(std::string_view id, std::optional<std::size_t> max_chars = std::nullopt);

// base + route + the id as one encoded path segment + suffix; `error_prefix` before the parser's text.
std::expected<Url, std::string> join_task_address(const Url& base, std::string_view route, std::string_view id,
                                                  std::string_view suffix, std::string_view error_prefix);

// {duration, id, model, ratio, resolution, status: "queued"}.
nlohmann::json video_task_create_result(std::string id, std::string_view model, std::string_view ratio,
                                        std::string_view resolution, std::uint64_t duration);

// "2024-05-01T08:30:00.123Z".
std::string iso_utc_millis(WallTime at);

// A random version-4 UUID in lower-case hex, or the random source's failure.
std::expected<std::string, std::string> random_uuid();

}  // namespace calvisk
