#pragma once
// UTF-8 walking and the Unicode White_Space property.
//
// Text from the pages, the disk and remote replies is not always valid UTF-8. Everything here walks such
// text without failing: a byte that does not start a well-formed sequence (a stray continuation byte, an
// overlong form, an encoded surrogate, a value above U+10FFFF, a cut-off sequence) counts as one character
// of its own and is kept as it is. Valid text is never affected by that rule.
#include <cstddef>
#include <string>
#include <string_view>

namespace calvisk {

// Marks a character that is an ill-formed byte rather than a scalar value.
inline constexpr char32_t invalid_code_point = 0xFFFFFFFF;

struct Utf8Char {
  char32_t code_point = invalid_code_point;  // invalid_code_point for an ill-formed byte
  std::size_t size = 0;                       // bytes taken from the text: 1 to 4
};

// The character that starts at byte `offset` of `text`; offset must be below text.size().
Utf8Char decode_utf8_at(std::string_view text, std::size_t offset) noexcept;

// True when the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text) noexcept;

// Appends the UTF-8 form of a code point (at most U+10FFFF; surrogates are the caller's to refuse).
void append_utf8(std::string& out, char32_t code_point);

// The text with every ill-formed byte replaced by U+FFFD, for messages that quote outside bytes.
std::string replace_invalid_utf8(std::string_view text);

// Characters in the text, each ill-formed byte counting as one.
std::size_t count_chars(std::string_view text) noexcept;

// Byte length of the first `limit` characters of the text (the whole text when it has fewer).
std::size_t prefix_bytes_for_chars(std::string_view text, std::size_t limit) noexcept;

// The White_Space property of the Unicode Character Database.
bool is_unicode_white_space(char32_t code_point) noexcept;

// The text without White_Space characters at either end.
std::string_view trim_unicode_white_space(std::string_view text) noexcept;

}  // namespace calvisk
