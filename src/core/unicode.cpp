/*
 * Decodes UTF-8 one character at a time with strict well-formedness checks, and builds validation,
 * replacement, counting, prefix, trimming and encoding on that one decoder. Each walker advances
 * by the size decode_utf8_at reports. An ill-formed byte always reports size 1, so every walk
 * makes progress and never skips a valid character. Trimming from the right uses last_char_size,
 * which steps back over continuation bytes and then decodes forward to confirm that the character
 * really ends where expected.
 */
#include "core/unicode.hpp"

namespace calvisk {

namespace {

// Continuation bytes have the form 10xxxxxx, that is 0x80 to 0xBF.
constexpr bool is_continuation(unsigned char byte) noexcept { return (byte & 0xC0) == 0x80; }

// Length of the character that ends at `end` (exclusive), found by walking back over continuation bytes
// and checking that they really form one character with their lead byte.
std::size_t last_char_size(std::string_view text, std::size_t end) noexcept {
  // A character is at most four bytes long, so the walk back looks no further than end - 4, and
  // near the start of the text it stops at byte 0.
  const std::size_t lowest = end >= 4 ? end - 4 : 0;
  for (std::size_t start = end - 1;; --start) {
    if (!is_continuation(static_cast<unsigned char>(text[start]))) {
      const Utf8Char c = decode_utf8_at(text, start);
      // The lead byte must decode to a character that ends exactly at end. For "A\x80" with end 2,
      // the lead 'A' has size 1, so the stray 0x80 is taken alone as size 1.
      if (start + c.size == end) {
        return c.size;
      }
      break;
    }
    if (start == lowest) {
      break;
    }
  }
  // A mismatch, or four continuation bytes in a row, leaves the last byte as a one-byte character
  // of its own.
  return 1;
}

}  // namespace

Utf8Char decode_utf8_at(std::string_view text, std::size_t offset) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[offset + i]); };
  const std::size_t available = text.size() - offset;
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    return {lead, 1};
  }
  // Well-formed sequences, with the narrowed second-byte ranges that exclude overlong forms, surrogates
  // and values above U+10FFFF.
  std::size_t size = 0;
  // low and high bound only the second byte; later bytes only need to be continuation bytes.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  char32_t value = 0;
  // C0 and C1 are left out because every two-byte form they start is overlong.
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) {
      low = 0xA0;
    } else if (lead == 0xED) {
      high = 0x9F;
    }
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4;
    value = lead & 0x07;
    if (lead == 0xF0) {
      low = 0x90;
    } else if (lead == 0xF4) {
      high = 0x8F;
    }
  } else {
    // Continuation bytes and F5 to FF cannot start a character.
    return {invalid_code_point, 1};
  }
  // A sequence cut off by the end of the text is ill-formed, and only its lead byte is consumed.
  if (available < size) {
    return {invalid_code_point, 1};
  }
  const unsigned char second = byte(1);
  if (second < low || second > high) {
    return {invalid_code_point, 1};
  }
  // Worked example for E2 82 AC: value starts at 0x2, becomes 0x82 after the second byte and
  // 0x20AC after the third.
  value = (value << 6) | (second & 0x3F);
  for (std::size_t i = 2; i < size; ++i) {
    const unsigned char next = byte(i);
    if (!is_continuation(next)) {
      return {invalid_code_point, 1};
    }
    value = (value << 6) | (next & 0x3F);
  }
  return {value, size};
}

bool is_valid_utf8(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    // ASCII bytes are skipped without calling the decoder.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Char c = decode_utf8_at(text, i);
    if (c.code_point == invalid_code_point) {
      return false;
    }
    i += c.size;
  }
  return true;
}

std::string replace_invalid_utf8(std::string_view text) {
  // Valid text is copied unchanged; the text is rebuilt character by character only when it is not
  // valid.
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = decode_utf8_at(text, i);
    if (c.code_point == invalid_code_point) {
      // Each ill-formed byte becomes the three bytes of U+FFFD, so "a\xFFb" turns into five bytes
      // and the output can outgrow the reserved size.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(i, c.size));
    }
    i += c.size;
  }
  return out;
}

std::size_t count_chars(std::string_view text) noexcept {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    // Every iteration advances at least one byte, so the loop ends, and an ill-formed byte counts
    // as one character.
    i += static_cast<unsigned char>(text[i]) < 0x80 ? 1 : decode_utf8_at(text, i).size;
  }
  return count;
}

std::size_t prefix_bytes_for_chars(std::string_view text, std::size_t limit) noexcept {
  std::size_t i = 0;
  // The prefix never ends inside a well-formed character; a limit of 0 gives 0.
  for (std::size_t count = 0; count < limit && i < text.size(); ++count) {
    i += static_cast<unsigned char>(text[i]) < 0x80 ? 1 : decode_utf8_at(text, i).size;
  }
  return i;
}

bool is_unicode_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Char c = decode_utf8_at(text, begin);
    // invalid_code_point is not in the white-space list, so an ill-formed byte stops the trim.
    if (!is_unicode_white_space(c.code_point)) {
      break;
    }
    begin += c.size;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Walking backwards needs last_char_size because a UTF-8 character can only be recognised from
    // its lead byte.
    const std::size_t size = last_char_size(text, end);
    if (!is_unicode_white_space(decode_utf8_at(text, end - size).code_point)) {
      break;
    }
    end -= size;
  }
  return text.substr(begin, end - begin);
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // Worked example: U+20AC gives 0xE0|0x2 = 0xE2, then 0x80|0x02 = 0x82, then 0x80|0x2C = 0xAC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace calvisk
