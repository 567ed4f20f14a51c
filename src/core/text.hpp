#pragma once
// Small, pure text and byte utilities shared by the command bodies.
//
// Character counts are in Unicode scalar values. Text that is not valid UTF-8 is walked as described in
// unicode.hpp: each ill-formed byte counts as one character and is kept unchanged.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace calvisk {

// A read-only view of bytes, taken from whichever container holds them, so that byte functions need one
// signature. Raw bytes are commonly carried in std::string here (bodies, decoded base64).
class ByteView {
 public:
  constexpr ByteView() noexcept = default;
  ByteView(std::string_view chars) noexcept
      : data_(reinterpret_cast<const std::uint8_t*>(chars.data())), size_(chars.size()) {}
  ByteView(const std::string& chars) noexcept : ByteView(std::string_view(chars)) {}
  ByteView(const char* chars) noexcept : ByteView(std::string_view(chars)) {}
  constexpr ByteView(std::span<const std::uint8_t> bytes) noexcept : data_(bytes.data()), size_(bytes.size()) {}
  template <std::size_t N>
  constexpr ByteView(const std::array<std::uint8_t, N>& bytes) noexcept : data_(bytes.data()), size_(N) {}
  ByteView(const std::vector<std::uint8_t>& bytes) noexcept : data_(bytes.data()), size_(bytes.size()) {}

  constexpr const std::uint8_t* data() const noexcept { return data_; }
  constexpr std::size_t size() const noexcept { return size_; }
  constexpr bool empty() const noexcept { return size_ == 0; }
  std::string_view chars() const noexcept { return {reinterpret_cast<const char*>(data_), size_}; }
  constexpr std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// The bytes as a std::string (for fixed-size results such as digests and keys).
std::string to_byte_string(ByteView bytes);

// Name given by sanitize_file_name when nothing usable is left of the input.
inline constexpr std::string_view default_project_name = "默认项目";
inline constexpr std::size_t file_name_char_limit = 80;

// Image MIME type for the extension of the path's final component, ASCII case-insensitive; none for an
// unknown or missing extension.
std::optional<std::string_view> mime_from_extension(std::string_view path) noexcept;

// Appends two lower-case hex digits per byte.
void append_hex_lower(ByteView bytes, std::string& out);

// The value of one hexadecimal digit (either case), or -1.
constexpr int hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// SHA-256 digest of the bytes as 64 lower-case hex digits.
std::string sha256_hex(ByteView bytes);

// Replaces control characters (U+0000-U+001F, U+007F-U+009F) and " * / : < > ? \ | by "-".
std::string replace_forbidden_file_name_chars(std::string_view text);

// A safe single path component from a user-supplied name: forbidden characters become "-", then White_Space
// and then "." are trimmed from both ends, an empty result becomes default_project_name, and the result is
// cut to file_name_char_limit characters and to the 255 bytes a file name may have. Never empty.
std::string sanitize_file_name(std::string_view name);

// Keeps only A-Z, a-z, 0-9, "-" and "_", up to `limit` kept characters. May be empty.
std::string sanitize_task_id(std::string_view id, std::size_t limit);

// The first `limit` characters of the text.
std::string truncate_chars(std::string_view text, std::size_t limit);

// The text with every occurrence of `what` replaced by `with`, found left to right without overlap (a
// replacement is never searched again), built in one pass. An empty `what` changes nothing.
std::string replace_all(std::string_view text, std::string_view what, std::string_view with);

}  // namespace calvisk
