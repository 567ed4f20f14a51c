/*
 * Tests the Base64 codec in both alphabets and all three padding modes. The cases cover known
 * example vectors, where the alphabets differ, round trips over many lengths, and strict refusal
 * of text that is not canonical or uses a foreign alphabet. They also check the exact error offset
 * for a bad character, including in long inputs that the decoder checks in runs of blocks.
 */
#include "core/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace calvisk {
namespace {

constexpr auto Standard = Base64Alphabet::Standard;
constexpr auto Url = Base64Alphabet::Url;
constexpr auto Required = Base64Padding::Required;
constexpr auto Forbidden = Base64Padding::Forbidden;
constexpr auto Optional = Base64Padding::Optional;

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    std::string bytes;
    std::string padded;
    std::string unpadded;
  };
  // The input lengths cover every remainder modulo 3, so padding counts of 0, 1 and 2 are each
  // tested, in both encode and decode. The Optional mode must accept both the padded and the
  // unpadded text.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.padded);
    EXPECT_EQ(base64_encode_unpadded(c.bytes), c.unpadded);
    EXPECT_EQ(base64_decode(c.padded).value(), c.bytes);
    EXPECT_EQ(base64_decode_unpadded(c.unpadded).value(), c.bytes);
    EXPECT_EQ(base64_decode(c.padded, Standard, Optional).value(), c.bytes);
    EXPECT_EQ(base64_decode(c.unpadded, Standard, Optional).value(), c.bytes);
  }
}

TEST(Base64, AlphabetsDifferOnlyInTheLastTwoDigits) {
  // In these bytes every 6-bit group is 62 or 63: 11111011 11111111 10111111 splits into 111110
  // 111111 111110 111111. Those are the only two values whose digits differ between the alphabets.
  const std::string bytes("\xfb\xff\xbf", 3);
  EXPECT_EQ(base64_encode(bytes), "+/+/");
  EXPECT_EQ(base64url_encode(bytes), "-_-_");
  // Two bytes give 16 bits. These are groups 62 and 63, then the last 4 bits followed by two zero
  // bits, which make 60, or '8'. One '=' follows only when padded.
  EXPECT_EQ(base64url_encode_unpadded(std::string("\xfb\xff", 2)), "-_8");
  EXPECT_EQ(base64url_encode(std::string("\xfb\xff", 2)), "-_8=");
  EXPECT_EQ(base64url_decode_unpadded("-_8").value(), std::string("\xfb\xff", 2));
  EXPECT_EQ(base64url_decode("-_8=").value(), std::string("\xfb\xff", 2));
  // Each decoder refuses the other alphabet's two digits, even with otherwise valid padding.
  EXPECT_FALSE(base64_decode("-_8=").has_value());
  EXPECT_FALSE(base64url_decode("+/8=").has_value());
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::string bytes;
  for (int i = 0; i < 700; ++i) {
    // The value wraps modulo 256. Because 167 is odd, every 256 consecutive values of i give each
    // byte value exactly once.
    bytes.push_back(static_cast<char>(i * 167 + 13));
  }
  // The length steps by 1 up to 20, then by 37: 57, 94 and so on up to 686. Since 37 is 1 more
  // than a multiple of 3, the remainders keep cycling without testing all 701 lengths.
  for (std::size_t n = 0; n <= bytes.size(); n += (n < 20 ? 1 : 37)) {
    const std::string piece = bytes.substr(0, n);
    for (const Base64Alphabet alphabet : {Standard, Url}) {
      for (const Base64Padding padding : {Required, Forbidden, Optional}) {
        // Forbidden padding must also survive the round trip, which means the encoder left out '='
        // and the decoder did not require it.
        const std::string text = base64_encode(piece, alphabet, padding);
        const auto back = base64_decode(text, alphabet, padding);
        ASSERT_TRUE(back.has_value()) << back.error();
        EXPECT_EQ(*back, piece) << text;
      }
    }
  }
}

TEST(Base64, StrictDecodingRefusesNonCanonicalText) {
  struct Case {
    std::string text;
    Base64Padding padding;
    const char* why;
  };
  // QQ== is the only accepted encoding of "A". QR== differs only in the unused low bits of the
  // second digit (010001 instead of 010000), so it would decode to the same byte if those bits
  // were ignored.
  const Case cases[] = {
      {"QR==", Required, "non-zero bits after the last byte"},
      {"QUJ=", Required, "non-zero bits after the last two bytes"},
      {"QR", Forbidden, "non-zero bits, unpadded"},
      {"QQ", Required, "missing padding"},
      {"QQ=", Required, "incomplete padding"},
      {"QQ=", Optional, "incomplete padding"},
      {"QQ===", Required, "extra padding"},
      {"QUJD====", Required, "a whole block of padding"},
      {"Q===", Required, "three padding characters"},
      {"QQ==", Forbidden, "padding where none is allowed"},
      {"QQ==QUJD", Required, "padding in the middle"},
      {"QQ==QUJD", Optional, "padding in the middle"},
      {"QU=D", Required, "padding inside the last block"},
      {"Q", Forbidden, "a single character carries no whole byte"},
      {"QUJDQ", Forbidden, "five characters"},
      {"=", Optional, "padding only"},
      {"QUJD\n", Required, "line break"},
      {" QUJD", Optional, "leading space"},
      {"QU JD", Forbidden, "inner space"},
      {"QUJD\t", Forbidden, "trailing tab"},
      {"QU-D", Required, "url digit in the standard alphabet"},
      {"QUJ\xC3\xA9", Required, "non-ASCII"},
      {std::string("QU\0D", 4), Required, "NUL byte"},
  };
  for (const Case& c : cases) {
    const auto decoded = base64_decode(c.text, Standard, c.padding);
    // PrintToString escapes the text, so the cases with NUL, tabs, line breaks or non-ASCII bytes
    // stay readable in the message.
    EXPECT_FALSE(decoded.has_value()) << c.why << ": " << testing::PrintToString(c.text);
    if (!decoded) {
      // Every refusal starts with the same prefix, whatever its cause.
      EXPECT_TRUE(decoded.error().starts_with("invalid base64: ")) << decoded.error();
    }
  }
  // The canonical form of the same byte still decodes, so the refusals above come from the stray
  // bits, not from the letters.
  EXPECT_EQ(base64_decode("QQ==").value(), "A");
}

TEST(Base64, ErrorNamesTheOffendingPositionInLongText) {
  // 30000 bytes encode to exactly 40000 characters with no padding. Offset 25001 lies well past
  // the first run of blocks.
  std::string text = base64_encode(std::string(30000, 'z'));
  text[25001] = '*';
  const auto decoded = base64_decode(text);
  ASSERT_FALSE(decoded.has_value());
  // The offset is the index of the character in the text, counted from 0.
  EXPECT_EQ(decoded.error(), "invalid base64: unexpected character at offset 25001");
}

TEST(Base64, LongTextsDecodeWholeAndRefuseABadCharacterAnywhere) {
  // Lengths around the runs the decoder checks at once (1,024 blocks), and a bad character in the first
  // block, at a run's edge, in the last whole block and in the tail.
  std::string bytes;
  for (int i = 0; i < 6200; ++i) bytes.push_back(static_cast<char>(i * 89 + 7));
  // Without padding, 3069 bytes give 4092 characters and 3072 bytes give 4096, which is 1,024
  // blocks. The nearby sizes end just before, on and after a run's edge. 6144 bytes fill exactly
  // two runs, and 6145 and 6146 add a tail.
  for (const std::size_t n : {3069u, 3070u, 3071u, 3072u, 3073u, 3074u, 3075u, 6144u, 6145u, 6146u}) {
    const std::string piece = bytes.substr(0, n);
    for (const Base64Alphabet alphabet : {Standard, Url}) {
      const std::string text = base64_encode(piece, alphabet, Forbidden);
      const auto back = base64_decode(text, alphabet, Forbidden);
      ASSERT_TRUE(back.has_value()) << n << ": " << back.error();
      EXPECT_EQ(*back, piece) << n;
      // The length of the complete 4-character blocks. For 4094 characters it is 4092, so whole-4
      // starts the last whole block and whole-1 ends it, while text.size()-1 falls in the tail.
      const std::size_t whole = text.size() / 4 * 4;
      for (const std::size_t at : {std::size_t{0}, std::size_t{4095}, std::size_t{4096}, whole - 4, whole - 1,
                                   text.size() - 1}) {
        // For the 4092-character text, offsets 4095 and 4096 lie past the end, so they are
        // skipped.
        if (at >= text.size()) continue;
        std::string bad = text;
        // '.' belongs to neither alphabet, so the reported offset must be exactly the position
        // that was changed.
        bad[at] = '.';
        const auto refused = base64_decode(bad, alphabet, Forbidden);
        ASSERT_FALSE(refused.has_value()) << n << " at " << at;
        EXPECT_EQ(refused.error(), "invalid base64: unexpected character at offset " + std::to_string(at));
      }
    }
  }
}

}  // namespace
}  // namespace calvisk
