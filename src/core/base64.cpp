#include "core/base64.hpp"

#include <array>
#include <cstdint>

namespace calvisk {

namespace {

constexpr std::string_view standard_digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Character -> 6-bit value, or 0x80 for anything outside the alphabet ("=" included).
using DecodeTable = std::array<std::uint8_t, 256>;

constexpr DecodeTable make_decode_table(std::string_view digits) {
  DecodeTable table{};
  table.fill(0x80);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    table[static_cast<unsigned char>(digits[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr DecodeTable standard_table = make_decode_table(standard_digits);
constexpr DecodeTable url_table = make_decode_table(url_digits);

std::string error_at(std::string_view what, std::size_t offset) {
  return "invalid base64: " + std::string(what) + " at offset " + std::to_string(offset);
}

// The first character of `text` outside the alphabet; called only once a block scan has seen one.
std::size_t first_bad_offset(std::string_view text, const DecodeTable& table) {
  std::size_t i = 0;
  while (i < text.size() && table[static_cast<unsigned char>(text[i])] < 64) {
    ++i;
  }
  return i;
}

// Decodes `blocks` whole blocks and then `tail_chars` carrying characters of the last block into `p`,
// which has room for exactly the result. Returns an error text, empty on success.
std::string decode_into(std::string_view text, const DecodeTable& table, std::size_t blocks, std::size_t tail_chars,
                        std::uint8_t* p) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* in = begin;

  // Errors are collected by OR-ing the table values and checked once per run of blocks, which keeps the
  // loop free of branches on the data.
  constexpr std::size_t blocks_per_check = 1024;
  for (std::size_t done = 0; done < blocks;) {
    const std::size_t run_end = std::min(blocks, done + blocks_per_check);
    std::uint8_t bad = 0;
    for (; done < run_end; ++done, in += 4, p += 3) {
      const std::uint8_t a = table[in[0]];
      const std::uint8_t b = table[in[1]];
      const std::uint8_t c = table[in[2]];
      const std::uint8_t d = table[in[3]];
      bad |= a | b | c | d;
      const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
      p[0] = static_cast<std::uint8_t>(v >> 16);
      p[1] = static_cast<std::uint8_t>(v >> 8);
      p[2] = static_cast<std::uint8_t>(v);
    }
    if ((bad & 0x80) != 0) {
      const std::size_t offset = first_bad_offset(text, table);
      return error_at(text[offset] == '=' ? "padding in the middle" : "unexpected character", offset);
    }
  }

  if (tail_chars != 0) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < tail_chars; ++i) {
      const std::uint8_t x = table[in[i]];
      if (x & 0x80) {
        const auto offset = static_cast<std::size_t>(in + i - begin);
        return error_at(in[i] == '=' ? "padding in the middle" : "unexpected character", offset);
      }
      v = (v << 6) | x;
    }
    // Bits below the last whole byte must be zero, or two texts would decode to the same bytes.
    const unsigned spare_bits = tail_chars == 2 ? 4 : 2;
    if ((v & ((1u << spare_bits) - 1)) != 0) {
      return error_at("non-zero trailing bits", blocks * 4 + tail_chars - 1);
    }
    v >>= spare_bits;
    if (tail_chars == 2) {
      p[0] = static_cast<std::uint8_t>(v);
    } else {
      p[0] = static_cast<std::uint8_t>(v >> 8);
      p[1] = static_cast<std::uint8_t>(v);
    }
  }
  return {};
}

}  // namespace

std::string base64_encode(ByteView bytes, Base64Alphabet alphabet, Base64Padding padding) {
  const std::string_view digits = alphabet == Base64Alphabet::Url ? url_digits : standard_digits;
  const bool pad = padding != Base64Padding::Forbidden;
  const std::size_t whole = bytes.size() / 3;
  const std::size_t rest = bytes.size() % 3;
  const std::size_t size = whole * 4 + (rest == 0 ? 0 : (pad ? 4 : rest + 1));
  std::string out;
  // The callback's own size argument is not used: libstdc++ 12 can pass the capacity there instead.
  out.resize_and_overwrite(size, [&](char* p, std::size_t) {
    const std::uint8_t* in = bytes.data();
    for (std::size_t i = 0; i < whole; ++i, in += 3) {
      const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
      *p++ = digits[v >> 18];
      *p++ = digits[(v >> 12) & 0x3F];
      *p++ = digits[(v >> 6) & 0x3F];
      *p++ = digits[v & 0x3F];
    }
    if (rest != 0) {
      const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (rest == 2 ? std::uint32_t{in[1]} << 8 : 0);
      *p++ = digits[v >> 18];
      *p++ = digits[(v >> 12) & 0x3F];
      if (rest == 2) {
        *p++ = digits[(v >> 6) & 0x3F];
      } else if (pad) {
        *p++ = '=';
      }
      if (pad) {
        *p++ = '=';
      }
    }
    return size;
  });
  return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text, Base64Alphabet alphabet,
                                                      Base64Padding padding) {
  const DecodeTable& table = alphabet == Base64Alphabet::Url ? url_table : standard_table;

  // Split off the tail: the last 1-3 unpadded characters, or the last padded block.
  std::size_t pad_count = 0;
  if (!text.empty() && text.back() == '=') {
    pad_count = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    if (padding == Base64Padding::Forbidden) {
      return std::unexpected(error_at("padding not allowed", text.size() - pad_count));
    }
    if (text.size() % 4 != 0) {
      return std::unexpected(error_at("wrong padding", text.size() - pad_count));
    }
  } else if (padding == Base64Padding::Required && text.size() % 4 != 0) {
    return std::unexpected(error_at("missing padding", text.size()));
  }
  const std::size_t data_chars = text.size() - pad_count;  // characters that carry bits
  const std::size_t tail_chars = pad_count != 0 ? 4 - pad_count : data_chars % 4;
  if (tail_chars == 1) {
    return std::unexpected(error_at("truncated text", data_chars - 1));
  }
  const std::size_t blocks = (data_chars - tail_chars) / 4;

  // The output is written once, straight into the string: no zero-filling pass over a large buffer first.
  std::string out;
  std::string error;
  const std::size_t size = blocks * 3 + (tail_chars == 0 ? 0 : tail_chars - 1);
  // The callback's own size argument is not used: libstdc++ 12 can pass the capacity there instead.
  out.resize_and_overwrite(size, [&](char* buffer, std::size_t) {
    error = decode_into(text, table, blocks, tail_chars, reinterpret_cast<std::uint8_t*>(buffer));
    return error.empty() ? size : 0;
  });
  if (!error.empty()) {
    return std::unexpected(std::move(error));
  }
  return out;
}

}  // namespace calvisk
