// Scanning JSON string text eight bytes at a time: the end of a run of bytes that need no attention in a
// string (no quote, no backslash, no control character). Shared by the reader of large invocation texts
// and the writer of answers.
#pragma once

#include <cstdint>
#include <cstring>

namespace calvisk::json_scan {

// Does any of the eight bytes at p end a plain run?
inline bool word_has_special(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  // Bytes below 0x20; a byte with its high bit set is never counted, as ~w clears it.
  const std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
  return (has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\')) | below_space) != 0;
}

// The end of the plain run starting at p (at most `end`).
inline const char* plain_run_end(const char* p, const char* end) {
  while (end - p >= 8 && !word_has_special(p)) p += 8;
  while (p < end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
  return p;
}

}  // namespace calvisk::json_scan
