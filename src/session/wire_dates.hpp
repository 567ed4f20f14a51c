#pragma once
// Date-times as the account service writes them: RFC 3339 in lease replies, RFC 2822 (the HTTP date
// form among them) in "retry-after". Both give a UTC instant or nothing.
#include <chrono>
#include <optional>
#include <string_view>

namespace calvisk {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// "2024-05-01T10:00:00Z", "2024-05-01 10:00:00.25+08:00": date, "T"/"t"/space, time with an optional
// fraction, then "Z"/"z" or a numeric offset. Nothing may precede or follow.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

// "Wed, 21 Oct 2015 07:28:00 GMT", "21 Oct 2015 07:28 +0200": optional day name, day, month name,
// year, time with optional seconds, zone (numeric or one of the RFC 2822 names).
std::optional<UtcTime> parse_rfc2822(std::string_view text);

}  // namespace calvisk
