#include "core/unicode.hpp"

#include <gtest/gtest.h>

#include <string>

namespace calvisk {
namespace {

struct DecodeCase {
  std::string text;
  char32_t code_point;
  std::size_t size;
};

TEST(Utf8Decode, WellFormedAndIllFormedSequences) {
  const DecodeCase cases[] = {
      {"A", U'A', 1},
      {"\xC3\xA9", U'é', 2},
      {"\xE9\xA1\xB9", U'项', 3},
      {"\xF0\x9F\x98\x80", U'😀', 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      // Each of these is one ill-formed byte, whatever follows it.
      {"\x80", invalid_code_point, 1},              // lone continuation
      {"\xC0\x80", invalid_code_point, 1},          // overlong NUL
      {"\xC1\xBF", invalid_code_point, 1},          // overlong
      {"\xE0\x80\x80", invalid_code_point, 1},      // overlong 3-byte
      {"\xED\xA0\x80", invalid_code_point, 1},      // encoded surrogate
      {"\xF0\x80\x80\x80", invalid_code_point, 1},  // overlong 4-byte
      {"\xF4\x90\x80\x80", invalid_code_point, 1},  // above U+10FFFF
      {"\xF5\x80\x80\x80", invalid_code_point, 1},
      {"\xFF", invalid_code_point, 1},
      {"\xE9\xA1", invalid_code_point, 1},          // cut off at the end
      {"\xE9\xA1x", invalid_code_point, 1},         // cut off by an ASCII byte
  };
  for (const DecodeCase& c : cases) {
    const Utf8Char got = decode_utf8_at(c.text, 0);
    EXPECT_EQ(got.code_point, c.code_point) << testing::PrintToString(c.text);
    EXPECT_EQ(got.size, c.size) << testing::PrintToString(c.text);
  }
}

TEST(Utf8Decode, CountsAndPrefixesTreatEachBadByteAsOneCharacter) {
  struct Case {
    std::string text;
    std::size_t chars;
    bool valid;
  };
  const Case cases[] = {
      {"", 0, true},
      {"abc", 3, true},
      {"默认项目", 4, true},
      {"a😀b", 3, true},
      {"\xFF\xFE", 2, false},
      {"a\xE9\xA1", 3, false},
      {"\xED\xA0\x80", 3, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(count_chars(c.text), c.chars) << testing::PrintToString(c.text);
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
    EXPECT_EQ(prefix_bytes_for_chars(c.text, c.chars), c.text.size());
    EXPECT_EQ(prefix_bytes_for_chars(c.text, c.chars + 5), c.text.size());
  }
  EXPECT_EQ(prefix_bytes_for_chars("a😀b", 2), 5u);
  EXPECT_EQ(prefix_bytes_for_chars("\xE9\xA1\xB9\xE9", 2), 4u);
}

TEST(WhiteSpace, FollowsTheUnicodeProperty) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029,
                     0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(is_unicode_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
  // Zero-width and format characters look blank but are not White_Space.
  for (char32_t c : {0x00, 0x08, 0x0E, 0x1C, 0x41, 0x180E, 0x200B, 0x2060, 0xFEFF, 0x3001}) {
    EXPECT_FALSE(is_unicode_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
  EXPECT_FALSE(is_unicode_white_space(invalid_code_point));
}

TEST(WhiteSpace, TrimsBothEndsOnly) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"\xE3\x80\x80项 目\xC2\xA0", "项 目"},
      {"\xE2\x80\xA8x\xE2\x80\xAF", "x"},
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},   // zero-width space stays
      {" \xFF ", "\xFF"},                   // a bad byte is kept and stops the trim
      {"\x80\xE3\x80\x80", "\x80"},          // stray continuation before a trailing U+3000
      {"\xE3\x80", "\xE3\x80"},              // a cut-off U+3000 is not white space
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_unicode_white_space(c.text), c.trimmed) << testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace calvisk
