// Every code point at the edges of the control ranges that file names may not hold.
#include <gtest/gtest.h>

#include <string>

#include "core/text.hpp"

namespace calvisk {
namespace {

std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return out;
}

TEST(SanitizeFileNameBoundaries, ControlRangesAreReplacedAndTheirNeighboursKept) {
  // Between two letters, so that trimming plays no part.
  for (char32_t c = 0; c <= 0xA0; ++c) {
    const bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    const bool forbidden = c == U'"' || c == U'*' || c == U'/' || c == U':' || c == U'<' || c == U'>' ||
                           c == U'?' || c == U'\\' || c == U'|';
    const std::string name = "a" + utf8(c) + "b";
    const std::string expected = control || forbidden ? "a-b" : name;
    EXPECT_EQ(sanitize_file_name(name), expected) << "U+" << std::hex << static_cast<unsigned>(c);
  }
}

}  // namespace
}  // namespace calvisk
