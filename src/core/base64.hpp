#pragma once
// Base64 and base64url (RFC 4648).
//
// Decoding is strict: every character must belong to the chosen alphabet (no white space, no line
// breaks), padding must be where and as the chosen rule says, and the unused low bits of the last
// character must be zero, so each byte string has exactly one accepted text.
#include <expected>
#include <string>
#include <string_view>

#include "core/text.hpp"

namespace calvisk {

enum class Base64Alphabet {
  Standard,  // A-Z a-z 0-9 + /
  Url,       // A-Z a-z 0-9 - _
};

enum class Base64Padding {
  Required,   // encode: write "="; decode: the length must be a multiple of 4
  Forbidden,  // encode: write no "="; decode: refuse any "="
  Optional,   // encode: as Required; decode: accept either a fully padded or an unpadded text
};

std::string base64_encode(ByteView bytes, Base64Alphabet alphabet, Base64Padding padding);
std::expected<std::string, std::string> base64_decode(std::string_view text, Base64Alphabet alphabet,
                                                      Base64Padding padding);

// The common combinations.
inline std::string base64_encode(ByteView bytes) {
  return base64_encode(bytes, Base64Alphabet::Standard, Base64Padding::Required);
}
inline std::string base64_encode_unpadded(ByteView bytes) {
  return base64_encode(bytes, Base64Alphabet::Standard, Base64Padding::Forbidden);
}
inline std::string base64url_encode(ByteView bytes) {
  return base64_encode(bytes, Base64Alphabet::Url, Base64Padding::Required);
}
inline std::string base64url_encode_unpadded(ByteView bytes) {
  return base64_encode(bytes, Base64Alphabet::Url, Base64Padding::Forbidden);
}
inline std::expected<std::string, std::string> base64_decode(std::string_view text) {
  return base64_decode(text, Base64Alphabet::Standard, Base64Padding::Required);
}
inline std::expected<std::string, std::string> base64_decode_unpadded(std::string_view text) {
  return base64_decode(text, Base64Alphabet::Standard, Base64Padding::Forbidden);
}
inline std::expected<std::string, std::string> base64url_decode(std::string_view text) {
  return base64_decode(text, Base64Alphabet::Url, Base64Padding::Required);
}
inline std::expected<std::string, std::string> base64url_decode_unpadded(std::string_view text) {
  return base64_decode(text, Base64Alphabet::Url, Base64Padding::Forbidden);
}

}  // namespace calvisk
