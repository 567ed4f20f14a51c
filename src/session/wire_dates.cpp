/*
 * Parses the two date forms the account service writes and turns them into UtcTime. A Cursor walks
 * the text byte by byte, reading fixed-width digits, digit runs, ASCII words and whitespace. Each
 * parser checks the field ranges, turns the date into a day count with civil_day, and adds the
 * time and zone offset in make_utc. utc_time_of converts a system-clock instant, and
 * saturating_difference subtracts two instants without wrapping.
 */
#include "session/wire_dates.hpp"

#include <array>
#include <cctype>
#include <limits>

namespace calvisk {

namespace {

using namespace std::chrono;

// Cap for long digit runs, so an arbitrarily long year cannot overflow a long.
constexpr long kYearHeld = 1'000'000'000;

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  bool done() const { return pos_ >= text_.size(); }
  char peek() const { return done() ? '\0' : text_[pos_]; }
  bool take(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  // Exactly n decimal digits.
  std::optional<int> digits(int n) {
    int value = 0;
    for (int i = 0; i < n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(peek()))) return std::nullopt;
      value = value * 10 + (text_[pos_++] - '0');
    }
    return value;
  }
  // Between min and max digits; gives the value and how many were read.
  // Values from kYearHeld up are held there.
  std::optional<std::pair<long, int>> digit_run(int min, int max) {
    long value = 0;
    int count = 0;
    while (count < max && std::isdigit(static_cast<unsigned char>(peek()))) {
      // Each step is held at kYearHeld, so twenty digits still give 1,000,000,000.
      value = std::min<long>(value * 10 + (text_[pos_++] - '0'), kYearHeld);
      ++count;
    }
    if (count < min) return std::nullopt;
    return std::pair{value, count};
  }
  // Possibly empty; only ASCII letters are taken.
  std::string_view word() {
    std::size_t start = pos_;
    while (std::isalpha(static_cast<unsigned char>(peek()))) ++pos_;
    return text_.substr(start, pos_ - start);
  }
  // The return value reports whether any whitespace was skipped, so callers can require a
  // separator.
  bool skip_space() {
    std::size_t start = pos_;
    while (peek() == ' ' || peek() == '\t' || peek() == '\r' || peek() == '\n') ++pos_;
    return pos_ > start;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

bool is_leap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// Days since 1970-01-01 of a proleptic Gregorian date, for any year a text can hold; nothing for a date
// that does not exist.
std::optional<std::int64_t> civil_day(std::int64_t y, int m, int d) {
  static constexpr std::array<int, 12> kMonthDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return std::nullopt;
  // Day limits follow the month, with 29 February only in leap years: 2023-02-29 is refused and
  // 2024-02-29 accepted.
  if (d > kMonthDays[m - 1] + (m == 2 && is_leap(y) ? 1 : 0)) return std::nullopt;
  // Days from civil over 400-year eras (H. Hinnant's algorithm), in 64 bits.
  y -= m <= 2;
  // Rounds down for negative years, so eras stay aligned before year 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Worked example: 1970-01-01 becomes y 1969, era 4, yoe 369, doy 306 and doe 135080. Then 4 ×
  // 146097 + 135080 − 719468 gives 0.
  return era * 146'097 + doe - 719'468;
}

// ISO weekday (Monday 1) of a day counted from 1970-01-01, a Thursday.
unsigned iso_weekday(std::int64_t days) {
  // Day 0 gives (0+3)%7 = 3, then 4, which is Thursday; the double modulo keeps negative days in
  // 0..6.
  const std::int64_t from_monday = ((days + 3) % 7 + 7) % 7;
  return static_cast<unsigned>(from_monday) + 1;
}

UtcTime make_utc(std::int64_t days, int h, int mi, int s, std::int64_t nanos, int offset_minutes) {
  // The offset is subtracted: 10:00 at +08:00 becomes 02:00 UTC.
  return UtcTime{days * kSecondsPerDay + h * 3600 + mi * 60 + s - offset_minutes * 60LL,
                 static_cast<std::int32_t>(nanos)};
}

// Second 60 is refused.
bool valid_time(int h, int mi, int s) { return h <= 23 && mi <= 59 && s <= 59; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

UtcTime utc_time_of(system_clock::time_point t) {
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / kNanosPerSecond;
  std::int64_t rest = ns % kNanosPerSecond;
  // A negative instant moves one second down so that nanos stay in 0..999,999,999.
  if (rest < 0) {
    rest += kNanosPerSecond;
    --secs;
  }
  return UtcTime{secs, static_cast<std::int32_t>(rest)};
}

nanoseconds saturating_difference(UtcTime a, UtcTime b) {
  // Both second counts lie far inside 64 bits (a billion years is about 3e16 s), so this cannot wrap.
  const std::int64_t secs = a.seconds - b.seconds;
  const std::int64_t nanos = std::int64_t{a.nanos} - b.nanos;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // One second is kept as headroom, so that the nanosecond part, between −999,999,999 and
  // 999,999,999, cannot push the product out of range.
  if (secs > kMax / kNanosPerSecond - 1) return nanoseconds{kMax};
  if (secs < kMin / kNanosPerSecond + 1) return nanoseconds{kMin};
  return nanoseconds{secs * kNanosPerSecond + nanos};
}

std::optional<UtcTime> parse_rfc3339(std::string_view text) {
  Cursor c(text);
  // Exactly four year digits, so only years 0000 to 9999 parse.
  auto y = c.digits(4);
  if (!y || !c.take('-')) return std::nullopt;
  auto mo = c.digits(2);
  if (!mo || !c.take('-')) return std::nullopt;
  auto d = c.digits(2);
  if (!d) return std::nullopt;
  if (!(c.take('T') || c.take('t') || c.take(' '))) return std::nullopt;
  auto h = c.digits(2);
  if (!h || !c.take(':')) return std::nullopt;
  auto mi = c.digits(2);
  if (!mi || !c.take(':')) return std::nullopt;
  auto s = c.digits(2);
  if (!s) return std::nullopt;
  long fraction = 0;
  if (c.take('.')) {
    // Nanosecond precision; digits beyond the ninth are dropped.
    long ns = 0;
    int count = 0;
    while (std::isdigit(static_cast<unsigned char>(c.peek()))) {
      int digit = c.peek() - '0';
      c.take(c.peek());
      if (count < 9) ns = ns * 10 + digit;
      ++count;
    }
    if (count == 0) return std::nullopt;
    // The fraction is scaled to nine digits: ".25" gives 25, then 250,000,000.
    for (int i = count; i < 9; ++i) ns *= 10;
    fraction = ns;
  }
  int offset_minutes = 0;
  if (c.take('Z') || c.take('z')) {
  } else {
    int sign = 0;
    if (c.take('+')) sign = 1;
    else if (c.take('-')) sign = -1;
    else return std::nullopt;
    auto oh = c.digits(2);
    if (!oh || !c.take(':')) return std::nullopt;
    auto om = c.digits(2);
    // Offsets are limited to 23:59 either way.
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset_minutes = sign * (*oh * 60 + *om);
  }
  // Text left over after the zone makes the whole date invalid.
  if (!c.done()) return std::nullopt;
  auto days = civil_day(*y, *mo, *d);
  if (!days || !valid_time(*h, *mi, *s)) return std::nullopt;
  return make_utc(*days, *h, *mi, *s, fraction, offset_minutes);
}

std::optional<UtcTime> parse_rfc2822(std::string_view text) {
  static constexpr std::array<std::string_view, 7> kDays{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  Cursor c(text);
  unsigned day_of_week = 0;  // ISO number (Monday 1) when a day name is given
  c.skip_space();
  if (std::isalpha(static_cast<unsigned char>(c.peek()))) {
    auto name = c.word();
    for (std::size_t i = 0; i < kDays.size(); ++i) {
      // Index 0 (Mon) maps to ISO 1, to match iso_weekday.
      if (iequals(name, kDays[i])) day_of_week = static_cast<unsigned>(i) + 1;
    }
    if (day_of_week == 0) return std::nullopt;
    c.skip_space();
    if (!c.take(',')) return std::nullopt;
    c.skip_space();
  }
  auto d = c.digit_run(1, 2);
  // One or two day digits, followed by required whitespace; civil_day later refuses days above the
  // month's length.
  if (!d || !c.skip_space()) return std::nullopt;
  auto month_name = c.word();
  int month_no = 0;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (iequals(month_name, kMonths[i])) month_no = static_cast<int>(i) + 1;
  }
  if (month_no == 0 || !c.skip_space()) return std::nullopt;
  // Four digits or more; any year at all is a date, however far off (held at a billion years).
  auto y = c.digit_run(2, std::numeric_limits<int>::max());
  if (!y || !c.skip_space()) return std::nullopt;
  long year_no = y->first;
  // Obsolete two- and three-digit years, as RFC 2822 section 4.3 reads them.
  if (y->second == 2) year_no += year_no < 50 ? 2000 : 1900;
  else if (y->second == 3) year_no += 1900;
  auto h = c.digits(2);
  if (!h || !c.take(':')) return std::nullopt;
  auto mi = c.digits(2);
  if (!mi) return std::nullopt;
  int sec = 0;
  if (c.take(':')) {
    auto s = c.digits(2);
    if (!s) return std::nullopt;
    sec = *s;
  }
  if (!c.skip_space()) return std::nullopt;
  int offset_minutes = 0;
  if (c.peek() == '+' || c.peek() == '-') {
    // The comma form takes the '-' and yields −1; peek has already shown that one of the two signs
    // is there.
    int sign = c.take('+') ? 1 : (c.take('-'), -1);
    auto z = c.digits(4);
    if (!z || *z % 100 > 59) return std::nullopt;
    // Worked example: "+0530" gives 5 × 60 + 30 = 330 minutes.
    offset_minutes = sign * (*z / 100 * 60 + *z % 100);
  } else {
    auto zone = c.word();
    struct Named {
      std::string_view name;
      int hours;
    };
    static constexpr std::array<Named, 10> kZones{{{"UT", 0}, {"GMT", 0}, {"EST", -5}, {"EDT", -4},
                                                   {"CST", -6}, {"CDT", -5}, {"MST", -7}, {"MDT", -6},
                                                   {"PST", -8}, {"PDT", -7}}};
    bool known = false;
    for (auto z : kZones) {
      if (iequals(zone, z.name)) {
        // Named zones are whole hours, matched without regard to case.
        offset_minutes = z.hours * 60;
        known = true;
      }
    }
    // Military zone letters carry no reliable meaning; RFC 2822 says to read them as -0000.
    if (!known && zone.size() == 1 && !iequals(zone, "J")) known = true;
    if (!known) return std::nullopt;
  }
  c.skip_space();
  // Trailing whitespace is allowed; any other text is not.
  if (!c.done()) return std::nullopt;
  auto days = civil_day(year_no, month_no, static_cast<int>(d->first));
  if (!days || !valid_time(*h, *mi, sec)) return std::nullopt;
  // A day name that contradicts the date makes the whole date doubtful.
  if (day_of_week != 0 && y->first < kYearHeld && iso_weekday(*days) != day_of_week) return std::nullopt;
  return make_utc(*days, *h, *mi, sec, 0, offset_minutes);
}

}  // namespace calvisk
