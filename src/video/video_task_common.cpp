/*
 * Small helpers for the gateway video routes: a blank check on the page's credential copies, a
 * character check on task ids, joining an id onto a base address, the fixed answer of a creation,
 * millisecond UTC timestamps, version-4 UUIDs and the checked gateway base of the signed-in
 * session. Each function works alone, and none keeps state between calls.
 */
#include "video/video_task_common.hpp"

#include <algorithm>
#include <ctime>

#include "core/random.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "gateway/gateway_address.hpp"
#include "session/session_store.hpp"

namespace calvisk {

// Both values are trimmed first, so a value made only of white space counts as missing, just as an
// empty one does.
bool has_page_credentials(std::string_view access_token, std::string_view user_id) {
  return !trim_unicode_white_space(access_token).empty() && !trim_unicode_white_space(user_id).empty();
}

bool is_task_id(std::string_view id, std::optional<std::size_t> max_chars) {
  // The limit counts bytes, and since only ASCII passes the check below, bytes and characters
  // agree. An empty id always fails, even with no limit. For example, "ab-9_" passes and "a.b"
  // fails.
  if (id.empty() || (max_chars && id.size() > *max_chars)) return false;
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::expected<Url, std::string> join_task_address(const Url& base, std::string_view route, std::string_view id,
                                                  std::string_view suffix, std::string_view error_prefix) {
  // The id reaches a credentialed address: as one encoded segment it cannot move the request elsewhere.
  std::string segment;
  if (percent_encode_into(id, segment, true)) segment = std::string(id);
  auto joined = base.join(std::string(route) + segment + std::string(suffix));
  // When the join fails, the caller's prefix goes before the parser's own text.
  if (!joined) return std::unexpected(std::string(error_prefix) + joined.error());
  return joined;
}

nlohmann::json video_task_create_result(std::string id, std::string_view model, std::string_view ratio,
                                        std::string_view resolution, std::uint64_t duration) {
  // The status is always "queued". nlohmann::json keeps object keys sorted by default, so the
  // serialised answer lists duration first.
  return {{"id", std::move(id)},
          {"status", "queued"},
          {"model", std::string(model)},
          {"ratio", std::string(ratio)},
          {"resolution", std::string(resolution)},
          {"duration", duration}};
}

std::string iso_utc_millis(WallTime at) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  // This is floor division, so times before the epoch work. For -1 ms, seconds is (-1-999)/1000 =
  // -1 and rest is 999, which gives 23:59:59.999 of the day before rather than a negative
  // millisecond.
  const std::time_t seconds = static_cast<std::time_t>(millis >= 0 ? millis / 1000 : (millis - 999) / 1000);
  const auto rest = static_cast<int>(millis - static_cast<long long>(seconds) * 1000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[64];
  // tm_year counts from 1900 and tm_mon from 0, hence the two offsets.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, rest);
  return text;
}

std::expected<std::string, std::string> random_uuid() {
  auto bytes = random_bytes(16);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::string& b = *bytes;
  // Keeps the low nibble of byte 6 and sets its high nibble to 4, the version.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  // Sets the top two bits of byte 8 to 10, the variant. The other 122 bits stay random.
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  std::string hex;
  append_hex_lower(b, hex);
  // The 32 hex digits are split 8-4-4-4-12.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::expected<Url, std::string> session_gateway_base(SessionStore& store) {
  // A missing session passes its error through unchanged. Otherwise the stored gateway address is
  // validated again before it is used.
  auto session = current_gateway_session(store);
  if (!session) return std::unexpected(std::move(session.error()));
  return validate_gateway_url(session->gateway_base_url);
}

}  // namespace calvisk
