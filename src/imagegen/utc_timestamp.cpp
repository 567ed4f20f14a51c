/*
 * Formats a WallTime as UTC text in two layouts. Both first split the instant into calendar
 * fields, clock fields and leftover nanoseconds, then build the text from zero-padded digit runs.
 * The fraction is trimmed in one layout and fixed at nine digits in the other.
 */
#include "imagegen/utc_timestamp.hpp"

#include <chrono>
#include <cstdint>

namespace calvisk {
namespace {

using namespace std::chrono;

// Fields of one instant in UTC; nanos stays in 0..999,999,999.
struct Parts {
  int year = 1970;
  unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::uint32_t nanos = 0;
};

// Flooring, not truncating, keeps instants before the epoch right: -0.5 s floors to -1 s and to
// the day before, giving 1969-12-31, 23:59:59 and nanos 500,000,000.
Parts split(WallTime at) {
  const auto ns = time_point_cast<nanoseconds>(at);
  const auto secs = floor<seconds>(ns);
  const auto day_start = floor<days>(secs);
  const year_month_day ymd{day_start};
  const hh_mm_ss hms{secs - day_start};
  return {static_cast<int>(ymd.year()),        static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),    static_cast<unsigned>(hms.hours().count()),
          static_cast<unsigned>(hms.minutes().count()), static_cast<unsigned>(hms.seconds().count()),
          static_cast<std::uint32_t>((ns - secs).count())};
}

// Right-aligns value in exactly width digits, padded with '0': 7 at width 2 gives "07". Digits
// above width are not written.
void append_digits(std::string& out, std::uint64_t value, int width) {
  std::string digits(static_cast<std::size_t>(width), '0');
  for (int i = width - 1; i >= 0 && value > 0; --i) {
    digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out += digits;
}

// A negative year is written as '-' followed by its magnitude in at least four digits.
void append_year(std::string& out, int year) {
  if (year < 0) {
    out += '-';
    append_digits(out, static_cast<std::uint64_t>(-static_cast<long long>(year)), 4);
  } else {
    append_digits(out, static_cast<std::uint64_t>(year), 4);
  }
}

}  // namespace

std::string rfc3339_utc(WallTime at) {
  const Parts p = split(at);
  std::string out;
  out.reserve(36);
  append_year(out, p.year);
  out += '-';
  append_digits(out, p.month, 2);
  out += '-';
  append_digits(out, p.day, 2);
  out += 'T';
  append_digits(out, p.hour, 2);
  out += ':';
  append_digits(out, p.minute, 2);
  out += ':';
  append_digits(out, p.second, 2);
  if (p.nanos != 0) {
    out += '.';
    // 123,000,000 ns gives ".123", 123,456,000 ns gives ".123456", and 123,456,789 ns gives
    // ".123456789".
    if (p.nanos % 1'000'000 == 0) {
      append_digits(out, p.nanos / 1'000'000, 3);
    } else if (p.nanos % 1'000 == 0) {
      append_digits(out, p.nanos / 1'000, 6);
    } else {
      append_digits(out, p.nanos, 9);
    }
  }
  out += "+00:00";
  return out;
}

std::string compact_utc_stamp(WallTime at) {
  const Parts p = split(at);
  std::string out;
  out.reserve(26);
  append_year(out, p.year);
  append_digits(out, p.month, 2);
  append_digits(out, p.day, 2);
  out += 'T';
  append_digits(out, p.hour, 2);
  append_digits(out, p.minute, 2);
  append_digits(out, p.second, 2);
  out += '.';
  // Always nine digits, even when nanos is zero, so every stamp has the same width.
  append_digits(out, p.nanos, 9);
  out += 'Z';
  return out;
}

}  // namespace calvisk
