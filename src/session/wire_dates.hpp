#pragma once
// Date-times as the account service writes them: RFC 3339 in lease replies, RFC 2822 (the HTTP date
// form among them) in "retry-after". Both give a UTC instant or nothing.
#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace calvisk {

// An instant on the UTC time line: whole seconds since 1970 and a nanosecond part. It holds every date
// the server can write (a nanosecond count alone ends in 2262 and begins in 1677), so arithmetic on
// dates far in the past or the future gives the right answer instead of wrapping.
struct UtcTime {
  std::int64_t seconds = 0;  // rounded down: 1969-12-31T23:59:59.5Z is -1 and half a second
  std::int32_t nanos = 0;    // 0 to 999,999,999
  friend auto operator<=>(const UtcTime&, const UtcTime&) = default;
};

UtcTime utc_time_of(std::chrono::system_clock::time_point t);

// a minus b, held at the largest or smallest duration when it does not fit.
std::chrono::nanoseconds saturating_difference(UtcTime a, UtcTime b);

// "2024-05-01T10:00:00Z", "2024-05-01 10:00:00.25+08:00": date, "T"/"t"/space, time with an optional
// fraction, then "Z"/"z" or a numeric offset. Nothing may precede or follow.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

// "Wed, 21 Oct 2015 07:28:00 GMT", "21 Oct 2015 07:28 +0200": optional day name, day, month name,
// year (two, three, or four and more digits), time with optional seconds, zone (numeric or one of the
// RFC 2822 names).
std::optional<UtcTime> parse_rfc2822(std::string_view text);

}  // namespace calvisk
