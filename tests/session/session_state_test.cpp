/*
 * Tests the pure pieces behind a session: reading a lease and an optional renewed token from a
 * heartbeat reply, checking a token's shape and claims against the session, spotting
 * session-ending codes, taking the nearer of two lease clocks, and parsing wire dates. Tokens are
 * built by hand from compact JSON parts, so each rule can be broken on its own.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "session/session_state.hpp"
#include "session/wire_dates.hpp"

namespace calvisk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string part(const json& value) { return base64url_encode_unpadded(json_compact(value)); }

// Three base64url parts without padding; the signature is signature_bytes copies of one letter, 64
// unless a case sets it.
std::string token(const json& header, const json& claims, std::size_t signature_bytes = 64) {
  return part(header) + "." + part(claims) + "." + base64url_encode_unpadded(std::string(signature_bytes, 's'));
}

// The sid and sub match session() below, so only iat, exp or a field a case changes decide
// validity.
json claims(std::int64_t iat, std::int64_t exp) {
  return {{"aud", "brimova-gateway-api"}, {"exp", exp}, {"iat", iat}, {"sid", "s-1"}, {"sub", "1024"}};
}

const json kHeader{{"alg", "EdDSA"}, {"typ", "JWT"}};

SessionState session() {
  SessionState state;
  state.session_id = "s-1";
  state.user_id = "1024";
  return state;
}

// The lease is the distance from serverTime to leaseExpiresAt, capped at 300 s, minus the round
// trip and a further 100 ms; zero or less is SESSION_EXPIRED. In the first case, 600 s is capped
// to 300 s, and 300 − 2 − 0.1 gives 297,900 ms. Offsets are applied before the difference, so the
// +08:00 time is the same instant as a Z base, and 60.5 s gives 60,400 ms. Differences saturate,
// so dates at either end of the four-digit years cap or expire without overflow.
TEST(SessionLease, TableOfReplies) {
  // S = 2024-05-01T10:00:00Z = 1714557600.
  const std::int64_t s = 1714557600;
  struct Case {
    const char* name;
    json reply;
    std::chrono::nanoseconds round_trip;
    std::string expected;  // a duration in ms, or an error text
  };
  const Case cases[] = {
      {"capped at 300 s", {{"serverTime", "2024-05-01T10:00:00Z"}, {"leaseExpiresAt", "2024-05-01T10:10:00Z"}}, 2s,
       "297900"},
      {"lease equal to server time",
       {{"serverTime", "2024-05-01T10:00:00Z"}, {"leaseExpiresAt", "2024-05-01T10:00:00Z"}}, 0s, "SESSION_EXPIRED"},
      {"0.1 s left after the round trip",
       {{"serverTime", "2024-05-01T10:00:00Z"}, {"leaseExpiresAt", "2024-05-01T10:00:00.3Z"}}, 200ms,
       "SESSION_EXPIRED"},
      {"round trip longer than the lease",
       {{"serverTime", "2024-05-01T10:00:00Z"}, {"leaseExpiresAt", "2024-05-01T10:00:05Z"}}, 6s, "SESSION_EXPIRED"},
      {"offsets and space separator",
       {{"serverTime", "2024-05-01 18:00:00+08:00"}, {"leaseExpiresAt", "2024-05-01t10:01:00.5z"}}, 0s, "60400"},
      {"lease before server time", {{"serverTime", "2024-05-01T10:00:00Z"}, {"leaseExpiresAt", "2024-05-01T09:00:00Z"}},
       0s, "SESSION_EXPIRED"},
      {"no server time", {{"leaseExpiresAt", "2024-05-01T10:10:00Z"}}, 0s, "服务端未返回有效时间"},
      {"server time not a string", {{"serverTime", 5}, {"leaseExpiresAt", "2024-05-01T10:10:00Z"}}, 0s,
       "服务端未返回有效时间"},
      {"bad lease date", {{"serverTime", "2024-05-01T10:00:00Z"}, {"leaseExpiresAt", "2024-02-30T10:10:00Z"}}, 0s,
       "服务端未返回有效租约"},
      {"token iat S+1 accepted",
       {{"serverTime", "2024-05-01T10:00:00Z"},
        {"leaseExpiresAt", "2024-05-01T10:05:00Z"},
        {"accessToken", token(kHeader, claims(s + 1, s + 300))}},
       0s, "299900"},
      {"token iat S+2 refused",
       {{"serverTime", "2024-05-01T10:00:00Z"},
        {"leaseExpiresAt", "2024-05-01T10:05:00Z"},
        {"accessToken", token(kHeader, claims(s + 2, s + 300))}},
       0s, "服务端未返回有效续签令牌"},
      {"token exp = S refused",
       {{"serverTime", "2024-05-01T10:00:00Z"},
        {"leaseExpiresAt", "2024-05-01T10:00:00Z"},
        {"accessToken", token(kHeader, claims(s, s))}},
       0s, "服务端未返回有效续签令牌"},
      {"token exp a second before the lease refused",
       {{"serverTime", "2024-05-01T10:00:00Z"},
        {"leaseExpiresAt", "2024-05-01T10:05:00Z"},
        {"accessToken", token(kHeader, claims(s, s + 299))}},
       0s, "服务端未返回有效续签令牌"},
      {"token claims padded", {{"serverTime", "2024-05-01T10:00:00Z"}, {"leaseExpiresAt", "2024-05-01T10:05:00Z"},
                               {"accessToken", "eyJ9.eyJpYXQiOjF9=.x"}},
       0s, "服务端未返回有效续签令牌"},
      {"lease that ran out in 1700", {{"serverTime", "2024-05-01T10:00:00Z"}, {"leaseExpiresAt", "1700-01-01T00:00:00Z"}},
       0s, "SESSION_EXPIRED"},
      {"lease in 9999 is capped", {{"serverTime", "2024-05-01T10:00:00Z"}, {"leaseExpiresAt", "9999-12-31T23:59:59Z"}},
       0s, "299900"},
      {"server time in 1700, lease in 9999",
       {{"serverTime", "1700-01-01T00:00:00Z"}, {"leaseExpiresAt", "9999-12-31T23:59:59Z"}}, 0s, "299900"},
      {"both late in 9999", {{"serverTime", "9999-12-31T23:55:00Z"}, {"leaseExpiresAt", "9999-12-31T23:59:00Z"}}, 0s,
       "239900"},
      {"both in year 0", {{"serverTime", "0000-03-01T00:00:00Z"}, {"leaseExpiresAt", "0000-03-01T00:01:00.5Z"}}, 0s,
       "60400"},
      {"token not a string is skipped",
       {{"serverTime", "2024-05-01T10:00:00Z"}, {"leaseExpiresAt", "2024-05-01T10:05:00Z"}, {"accessToken", 7}}, 0s,
       "299900"},
  };
  for (const auto& c : cases) {
    // A string accessToken must pass too: its iat may lead serverTime by at most 1 s and its exp
    // may not fall before the lease end, or the renewed-token text is returned. A non-string value
    // is skipped.
    auto lease = parse_session_lease(c.reply, c.round_trip);
    std::string got = lease ? std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*lease).count())
                            : lease.error();
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// verify_session_token requires exactly three parts, an alg that matches exactly, a signature that
// decodes to 64 bytes, the expected audience, a string sub, a non-negative iat, and an exp after
// iat by at most 360 s.
TEST(SessionToken, TableOfShapes) {
  const std::int64_t now = 1714557600;
  json other_aud = claims(now, now + 300);
  other_aud["aud"] = "brimova-gateway-apx";
  json numeric_sub = claims(now, now + 300);
  numeric_sub["sub"] = 1024;
  struct Case {
    const char* name;
    std::string token;
    bool valid;
  };
  const Case cases[] = {
      {"good", token(kHeader, claims(now, now + 300)), true},
      {"360 s span", token(kHeader, claims(now, now + 360)), true},
      {"361 s span", token(kHeader, claims(now, now + 361)), false},
      {"iat = exp", token(kHeader, claims(now, now)), false},
      {"negative iat", token(kHeader, claims(-5, 100)), false},
      {"four parts", token(kHeader, claims(now, now + 300)) + ".x", false},
      {"alg with a trailing blank", token({{"alg", "EdDSA "}}, claims(now, now + 300)), false},
      {"63-byte signature", token(kHeader, claims(now, now + 300), 63), false},
      {"other audience", token(kHeader, other_aud), false},
      {"numeric sub", token(kHeader, numeric_sub), false},
  };
  for (const auto& c : cases) EXPECT_EQ(verify_session_token(c.token, session()), c.valid) << c.name;
}

// A top-level code, or one nested under error, ends the session when it matches an ending code
// exactly, case included. A non-string top-level code is not passed over for a nested one, and
// neither an error given as a plain string nor an array body counts.
TEST(SessionEndingCodes, Table) {
  struct Case {
    const char* body;
    bool ending;
  };
  const Case cases[] = {
      {R"({"code":"SESSION_REVOKED"})", true},
      {R"({"error":{"code":"ACCOUNT_DISABLED"}})", true},
      {R"({"code":"SESSION_PROOF_INVALID"})", true},
      {R"({"code":"SESSION_EXPIRED","success":false})", true},
      {R"({"code":5,"error":{"code":"SESSION_EXPIRED"}})", false},
      {R"({"code":"session_expired"})", false},
      {R"({"error":"SESSION_REVOKED"})", false},
      {R"(["SESSION_REVOKED"])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_session_ending_error(json::parse(c.body)), c.ending) << c.body;
}

// lease_remaining is the nearer of the monotonic deadline and the wall expiry, never below zero.
// 30 s and 20 s give 20 s; moving only the wall clock by 25 s gives 0; once that is undone, 31 s
// of monotonic time also gives 0.
TEST(SessionLease, EitherClockEndsIt) {
  ManualClock clock;
  SessionState state = session();
  state.lease_deadline = clock.monotonic_now() + 30s;
  state.lease_expires_at = clock.system_now() + 20s;
  EXPECT_EQ(lease_remaining(state, clock), 20s);
  clock.jump_wall(25s);  // the machine's clock moved past the lease, the monotonic one did not
  EXPECT_EQ(lease_remaining(state, clock), 0s);
  clock.jump_wall(-25s);
  clock.advance(31s);
  EXPECT_EQ(lease_remaining(state, clock), 0s);
}

// parse_rfc2822 accepts an optional weekday, two-digit years, minutes without seconds, and numeric
// or named zones: +0200 gives 7,200 s earlier and EST 18,000 s later. A weekday that does not
// match the date, an hour of 25, an unknown month and the ISO form are refused. Five-digit years
// parse too, and their weekday is checked as well.
TEST(WireDates, Rfc2822Forms) {
  struct Case {
    const char* text;
    std::int64_t unix_seconds;  // -1: refused
  };
  const Case cases[] = {
      {"Wed, 21 Oct 2015 07:28:00 GMT", 1445412480},
      {"21 Oct 2015 07:28 +0200", 1445405280},
      {"Wed, 21 Oct 15 07:28:00 -0000", 1445412480},
      {"Wed, 21 Oct 2015 07:28:00 EST", 1445430480},
      {"Wed, 21 Oct 2015 25:28:00 GMT", -1},
      {"Thu, 21 Oct 2015 07:28:00 GMT", -1},  // 21 Oct 2015 was a Wednesday
      {"Wed, 21 Foo 2015 07:28:00 GMT", -1},
      {"2015-10-21T07:28:00Z", -1},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
      {"Fri, 01 Jan 1700 00:00:00 GMT", -8520336000},
      {"01 Jan 10000 00:00:00 +0000", 253402300800},
      {"Sat, 01 Jan 10000 00:00:00 GMT", 253402300800},
      {"Fri, 01 Jan 10000 00:00:00 GMT", -1},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc2822(c.text);
    std::int64_t got = t ? t->seconds : -1;
    EXPECT_EQ(got, c.unix_seconds) << c.text;
  }
}

// parse_rfc3339 holds every four-digit year, refuses five digits and impossible dates such as 29
// February in a non-leap year, and subtracts the offset: +00:01 gives 60 s earlier, and −23:59
// adds 86,340 s. Seconds are floored and nanos stay non-negative, so half a second before 1970 is
// −1 s plus 500,000,000 ns. A 2262 date past what int64 nanoseconds since 1970 can hold still
// parses, because seconds are kept apart from nanos.
TEST(WireDates, Rfc3339HoldsEveryFourDigitYear) {
  struct Case {
    const char* text;
    std::int64_t seconds;  // -1 with nanos -1: refused
    std::int32_t nanos;
  };
  const Case cases[] = {
      {"9999-12-31T23:59:59Z", 253402300799, 0},
      {"0000-01-01T00:00:00Z", -62167219200, 0},
      {"1700-01-01T00:00:00Z", -8520336000, 0},
      {"2262-04-12T00:00:00Z", 9223372800, 0},
      {"1969-12-31T23:59:59.5Z", -1, 500'000'000},
      {"0000-01-01T00:00:00+00:01", -62167219260, 0},
      {"9999-12-31T23:59:59.999999999-23:59", 253402387139, 999'999'999},
      {"10000-01-01T00:00:00Z", -1, -1},
      {"1900-02-29T00:00:00Z", -1, -1},
      {"2000-02-29T00:00:00Z", 951782400, 0},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    EXPECT_EQ(t ? t->seconds : -1, c.seconds) << c.text;
    EXPECT_EQ(t ? t->nanos : -1, c.nanos) << c.text;
  }
}

// saturating_difference clamps to nanoseconds max and min at the ends of the range, and for two
// times 0.5 s apart across a second boundary it gives ±500 ms. utc_time_of floors the same way, so
// −1.5 s becomes −2 s plus 0.5 s.
TEST(WireDates, DifferencesHoldAtTheEnds) {
  const auto far = parse_rfc3339("9999-12-31T23:59:59Z");
  const auto old = parse_rfc3339("0000-01-01T00:00:00Z");
  const auto a = parse_rfc3339("2024-05-01T10:00:00.25Z");
  const auto b = parse_rfc3339("2024-05-01T09:59:59.75Z");
  ASSERT_TRUE(far && old && a && b);
  EXPECT_EQ(saturating_difference(*far, *old), std::chrono::nanoseconds::max());
  EXPECT_EQ(saturating_difference(*old, *far), std::chrono::nanoseconds::min());
  EXPECT_EQ(saturating_difference(*a, *b), 500ms);
  EXPECT_EQ(saturating_difference(*b, *a), -500ms);
  EXPECT_EQ(utc_time_of(WallTime{} - 1500ms), (UtcTime{-2, 500'000'000}));
}

}  // namespace
}  // namespace calvisk
