/*
 * Compares two byte strings with std::mismatch. On a difference it reports both sizes, the first
 * differing offset and short escaped excerpts of each from that offset. When one string is a
 * prefix of the other, the offset is the shorter length, and the shorter string's excerpt is just
 * "".
 */
#include "support/same_bytes.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

namespace calvisk::test {
namespace {

constexpr std::size_t kShown = 32;

// Up to kShown bytes from `at`, printable ASCII as it is and every other byte as \xHH.
std::string excerpt(std::string_view bytes, std::size_t at) {
  std::string out = "\"";
  // min keeps substr from throwing when at equals the size.
  for (const char c : bytes.substr(std::min(at, bytes.size()), kShown)) {
    const auto byte = static_cast<unsigned char>(c);
    // Backslash and quote are escaped too, so the quoted excerpt reads unambiguously.
    if (byte >= 0x20 && byte < 0x7F && c != '\\' && c != '"') {
      out += c;
    } else {
      // Five bytes hold "\xHH" plus the terminator.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    }
  }
  // The "..." marks bytes beyond the 32 shown.
  out += at + kShown < bytes.size() ? "\"..." : "\"";
  return out;
}

}  // namespace

::testing::AssertionResult same_bytes(std::string_view actual, std::string_view expected) {
  const auto [a, e] = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  if (a == actual.end() && e == expected.end()) return ::testing::AssertionSuccess();
  const auto at = static_cast<std::size_t>(a - actual.begin());
  return ::testing::AssertionFailure() << actual.size() << " bytes where " << expected.size()
                                       << " were expected, first differing at offset " << at
                                       << "\n  actual:   " << excerpt(actual, at)
                                       << "\n  expected: " << excerpt(expected, at);
}

}  // namespace calvisk::test
