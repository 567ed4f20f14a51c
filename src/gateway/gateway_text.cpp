/*
 * Small text steps for the gateway rules: ASCII-only case folding for comparisons, repeated suffix
 * removal, White_Space tests built on core's UTF-8 decoder, and a lossy UTF-8 decode.
 * decode_utf8_lossy copies each sequence decode_utf8_at accepts. At a rejected one it appends one
 * replacement and skips the maximal subpart measured here, so each ill-formed stretch costs one
 * replacement character.
 */
#include "gateway/gateway_text.hpp"

#include <algorithm>
#include <cstdint>

#include "core/unicode.hpp"

namespace calvisk::gateway_text {
namespace {

// Appended once for each ill-formed stretch.
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Bytes of the maximal subpart of an ill-formed sequence at `pos`: the longest prefix that could still
// have begun a well-formed sequence, at least one byte.
std::size_t maximal_subpart(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<std::uint8_t>(text[pos]);
  std::size_t length = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  // The second-byte bounds set below narrow the range: after E0 and F0 they exclude overlong
  // forms, after ED surrogates, and after F4 code points above U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 1;
  }
  std::size_t taken = 1;
  for (; taken < length && pos + taken < text.size(); ++taken) {
    const auto next = static_cast<std::uint8_t>(text[pos + taken]);
    // Only the byte right after the lead has the narrowed range. Example: E1 80 41 stops at 41
    // with taken 2, so both bytes become one replacement and 41 is decoded next. A sequence cut
    // off by the end of the text stops at the end.
    if (next < (taken == 1 ? low : 0x80) || next > (taken == 1 ? high : 0xBF)) break;
  }
  return taken;
}

}  // namespace

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::ranges::equal(a, b, {}, lower, lower);
}

bool ends_with_ignoring_ascii_case(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && equals_ignoring_ascii_case(text.substr(text.size() - suffix.size()), suffix);
}

bool is_blank(std::string_view text) { return trim_unicode_white_space(text).empty(); }

void remove_all_suffixes(std::string_view& text, std::string_view suffix) {
  while (!suffix.empty() && text.ends_with(suffix)) text.remove_suffix(suffix.size());
}

std::string_view strip_trailing_slashes(std::string_view text) {
  remove_all_suffixes(text, "/");
  return text;
}

std::size_t white_space_length_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  const Utf8Char c = decode_utf8_at(text, pos);
  return c.code_point != invalid_code_point && is_unicode_white_space(c.code_point) ? c.size : 0;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Utf8Char c = decode_utf8_at(bytes, pos);
    if (c.code_point != invalid_code_point) {
      out.append(bytes.substr(pos, c.size));
      pos += c.size;
    } else {
      out.append(kReplacementCharacter);
      pos += maximal_subpart(bytes, pos);
    }
  }
  return out;
}

}  // namespace calvisk::gateway_text
