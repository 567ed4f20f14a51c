/*
 * Checks two UTC formatters against one table of instants. rfc3339_utc prints a fraction only when
 * there is one, in groups of three digits, and ends with +00:00. compact_utc_stamp always prints
 * nine fraction digits and ends with Z. The cases cover 100 ms (.100), 120 µs (.000120), 1 ns, a
 * leap day, the last millisecond of a year, the epoch and an instant before it.
 */
#include "imagegen/utc_timestamp.hpp"

#include <gtest/gtest.h>

namespace calvisk {
namespace {

using namespace std::chrono;

// Builds an instant from a day and an offset past its midnight, cast to WallTime's own duration;
// e.g. may1 with 10h + 123ms is 2024-05-01 10:00:00.123.
WallTime at(sys_days day, nanoseconds since_midnight) {
  return WallTime(duration_cast<WallTime::duration>(day.time_since_epoch() + since_midnight));
}

TEST(UtcTimestamp, FractionWidthsAndOffset) {
  const sys_days may1 = 2024y / May / 1;
  const nanoseconds ten = 10h;
  struct Case {
    WallTime at;
    const char* rfc3339;
    const char* stamp;
  };
  const Case cases[] = {
      {at(may1, ten), "2024-05-01T10:00:00+00:00", "20240501T100000.000000000Z"},
      {at(may1, ten + 123ms), "2024-05-01T10:00:00.123+00:00", "20240501T100000.123000000Z"},
      {at(may1, ten + 100ms), "2024-05-01T10:00:00.100+00:00", "20240501T100000.100000000Z"},
      {at(may1, ten + 123456us), "2024-05-01T10:00:00.123456+00:00", "20240501T100000.123456000Z"},
      {at(may1, ten + 120us), "2024-05-01T10:00:00.000120+00:00", "20240501T100000.000120000Z"},
      {at(may1, ten + 1ns), "2024-05-01T10:00:00.000000001+00:00", "20240501T100000.000000001Z"},
      {at(may1, ten + 123456789ns), "2024-05-01T10:00:00.123456789+00:00", "20240501T100000.123456789Z"},
      {at(2024y / December / 31, 23h + 59min + 59s + 999ms), "2024-12-31T23:59:59.999+00:00",
       "20241231T235959.999000000Z"},
      {at(2024y / February / 29, 0ns), "2024-02-29T00:00:00+00:00", "20240229T000000.000000000Z"},
      // Before 1970 the second is rounded down and the fraction counts up from it.
      {WallTime(-500ms), "1969-12-31T23:59:59.500+00:00", "19691231T235959.500000000Z"},
      {WallTime(0s), "1970-01-01T00:00:00+00:00", "19700101T000000.000000000Z"},
  };
  // Each instant is checked against both texts, so one table pins both formats.
  for (const auto& c : cases) {
    EXPECT_EQ(rfc3339_utc(c.at), c.rfc3339);
    EXPECT_EQ(compact_utc_stamp(c.at), c.stamp);
  }
}

}  // namespace
}  // namespace calvisk
