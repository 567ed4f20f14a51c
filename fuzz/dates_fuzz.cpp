// Dates written by the account service (lease times, retry-after). A parsed date is the instant its
// text names: its year is the year written (a day either way for the offset), unless the instant is
// pinned at the end of the representable range; retry-after waits are never negative.
#include <cctype>
#include <charconv>
#include <chrono>

#include "fuzz_check.hpp"
#include "session/heartbeat.hpp"
#include "session/wire_dates.hpp"

using namespace calvisk;
using namespace std::chrono;

namespace {

// Whole days since the epoch, rounded down.
std::int64_t day_of(UtcTime instant) {
  return instant.seconds / 86400 - (instant.seconds % 86400 < 0 ? 1 : 0);
}

int year_of(UtcTime instant) { return int(year_month_day(sys_days(days(day_of(instant)))).year()); }

// Beyond the calendar's own years (the parsers hold far years at a billion), so no year to compare.
bool at_range_end(UtcTime instant) {
  const std::int64_t day = day_of(instant);
  return day > 365LL * 30000 || day < -365LL * 30000;
}

// The first run of four digits followed by "-" (RFC 3339) or the first four-digit word after a
// month name (RFC 2822) is the year the text names.
std::optional<int> written_year(std::string_view text, bool rfc3339) {
  for (std::size_t i = 0; i + 4 <= text.size(); ++i) {
    const bool digits = std::isdigit(static_cast<unsigned char>(text[i])) &&
                        std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
                        std::isdigit(static_cast<unsigned char>(text[i + 2])) &&
                        std::isdigit(static_cast<unsigned char>(text[i + 3]));
    if (!digits) continue;
    const bool before_ok = i == 0 || !std::isdigit(static_cast<unsigned char>(text[i - 1]));
    const bool after_ok = i + 4 == text.size() || !std::isdigit(static_cast<unsigned char>(text[i + 4]));
    if (!before_ok || !after_ok) continue;
    if (rfc3339 && (i + 4 >= text.size() || text[i + 4] != '-')) continue;
    if (!rfc3339 && (i == 0 || text[i - 1] != ' ')) continue;
    int year = 0;
    std::from_chars(text.data() + i, text.data() + i + 4, year);
    return year;
  }
  return std::nullopt;
}

void check_year(std::optional<UtcTime> parsed, std::string_view text, bool rfc3339) {
  if (!parsed || at_range_end(*parsed)) return;
  const auto year = written_year(text, rfc3339);
  if (!year) return;
  const int got = year_of(*parsed);
  FUZZ_CHECK(got >= *year - 1 && got <= *year + 1, "the parsed instant is in another year than the text's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  check_year(parse_rfc3339(text), text, true);
  check_year(parse_rfc2822(text), text, false);

  const WallTime now = sys_days(2025y / 6 / 1) + 12h;
  if (auto wait = parse_retry_after(text, now)) {
    FUZZ_CHECK(*wait >= nanoseconds::zero(), "a negative retry-after wait");
    // A date gives what is left until it, so the wait never reaches past the date itself.
    if (auto date = parse_rfc2822(text); date && !at_range_end(*date)) {
      // In whole seconds, which cannot overflow for any instant.
      const long long left = date->seconds - floor<seconds>(now).time_since_epoch().count();
      FUZZ_CHECK(floor<seconds>(*wait).count() <= left + 1, "a retry-after wait longer than the time until its date");
    }
  }
  return 0;
}
