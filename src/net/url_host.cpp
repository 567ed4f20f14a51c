// Host parsing: domains (through UTS #46), IPv4 in all its numeric spellings, IPv6, and the opaque hosts
// of non-special schemes. Every parsed host is returned already serialised.
#include <unicode/uidna.h>

#include <array>
#include <cstdint>

#include "net/url.hpp"

namespace calvisk::url_detail {
namespace {

bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(unsigned char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Only A to Z are shifted, so bytes of 0x80 and above pass through unchanged and multibyte UTF-8
// is never altered by lower-casing.
unsigned char ascii_lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 0x20 : c; }

// The bytes refused in an opaque host; the domain check below builds on the same set.
bool is_forbidden_host_byte(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Adds every C0 control, '%' and DEL to the host set; parse_host applies it to the ASCII result of
// domain_to_ascii, after percent-decoding and mapping.
bool is_forbidden_domain_byte(unsigned char c) {
  return is_forbidden_host_byte(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Values above this are all equally out of range; clamping keeps the arithmetic from overflowing.
constexpr std::uint64_t kIpv4NumberCap = std::uint64_t{1} << 40;

// One dotted part of an IPv4 address: decimal, 0x-hex or 0-octal. nullopt when it is not a number.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  // An empty part is not a number, so "1..2" fails in parse_ipv4 through this nullopt.
  if (in.empty()) return std::nullopt;
  unsigned radix = 10;
  // "0x" or "0X" selects hex, and a leading '0' followed by more characters selects octal; a lone
  // "0" stays decimal.
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  // Only a bare "0x" or "0X" reaches this with nothing left, and it counts as zero.
  if (in.empty()) return 0;
  std::uint64_t value = 0;
  for (unsigned char c : in) {
    unsigned digit;
    if (is_ascii_digit(c)) {
      digit = c - '0';
    } else if (radix == 16 && is_ascii_hex(c)) {
      digit = ascii_lower(c) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    // Rejects digits outside the radix, e.g. "09" is octal and '9' fails here.
    if (digit >= radix) return std::nullopt;
    value = value * radix + digit;
    // The cap of 2^40 is above any valid part (at most 2^32 - 1), so a clamped value still fails
    // the limit check in parse_ipv4, and value * 16 never exceeds 2^44.
    if (value > kIpv4NumberCap) value = kIpv4NumberCap;
  }
  return value;
}

// Always yields at least one part: "" gives one empty part, "a." gives "a" and "", and "a..b" has
// an empty middle part.
std::vector<std::string_view> split_dots(std::string_view in) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = in.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(in.substr(start));
      return parts;
    }
    parts.push_back(in.substr(start, dot - start));
    start = dot + 1;
  }
}

// A domain whose last label is numeric is meant as an IPv4 address and must parse as one.
bool ends_in_a_number(std::string_view domain) {
  std::vector<std::string_view> parts = split_dots(domain);
  // One trailing dot is ignored, so "1.2.3.4." ends in "4"; an empty domain is not a number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (unsigned char c : last) all_digits = all_digits && is_ascii_digit(c);
    // An all-digit label counts even when it is not valid, e.g. "foo.09" returns true here and
    // then fails in parse_ipv4.
    if (all_digits) return true;
  }
  // Catches the hex form, e.g. "foo.0x1f".
  return parse_ipv4_number(last).has_value();
}

std::expected<std::string, std::string> parse_ipv4(std::string_view in) {
  const auto fail = std::unexpected(std::string(kUrlInvalidIpv4));
  std::vector<std::string_view> parts = split_dots(in);
  // Drops one trailing empty part only; a lone "" stays and fails as a non-number.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return fail;
    numbers.push_back(*n);
  }
  // Every part except the last must fit in one byte.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail;
  }
  // With n parts the last fills the remaining 5 - n bytes: for "1.2.3" (n = 3) it must be below
  // 2^16, and for a single part below 2^32.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail;
  std::uint64_t address = numbers.back();
  // Part i goes into byte 3 - i, so "127.1" gives 1 + (127 << 24), serialised as 127.0.0.1.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (shift != 24) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

std::expected<std::string, std::string> parse_ipv6(std::string_view in) {
  const auto fail = std::unexpected(std::string(kUrlInvalidIpv6));
  // Zero-initialised, so pieces never written, including the gap left by "::", stay 0.
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Returns -1 past the end, so every lookahead doubles as the end check and never reads out of
  // bounds.
  const auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };

  // A leading colon must begin "::"; compress records where the zero run goes.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return fail;
    // A colon here is the second of "::", since the first was consumed after the previous piece; a
    // second "::" fails.
    if (at(p) == ':') {
      if (compress) return fail;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four hex digits; a fifth, as in "12345", is neither '.', ':' nor the end and fails
    // below.
    while (length < 4 && at(p) != -1 && is_ascii_hex(static_cast<unsigned char>(at(p)))) {
      const unsigned char c = ascii_lower(static_cast<unsigned char>(at(p)));
      value = value * 16 + (is_ascii_digit(c) ? c - '0' : c - 'a' + 10);
      ++p;
      ++length;
    }
    // The digits just read as hex are re-read as decimal IPv4 numbers.
    if (at(p) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return fail;
      p -= length;
      // Two pieces must remain for the four numbers.
      if (piece > 6) return fail;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          // Numbers after the first must follow a dot, and a fifth number fails.
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail;
          }
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<unsigned char>(at(p)))) return fail;
        while (at(p) != -1 && is_ascii_digit(static_cast<unsigned char>(at(p)))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return fail;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return fail;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail;
      // The IPv4 part consumed the rest of the input, so parsing ends here.
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single trailing colon, as in "1:", fails.
      if (at(p) == -1) return fail;
    } else if (at(p) != -1) {
      return fail;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Moves the pieces written after "::" to the end of the array, swapping from the back so their
  // order is kept and zeros fill the gap: "1::2" ends as [1,0,0,0,0,0,0,2].
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail;
  }

  // Serialise, compressing the first longest run of two or more zero pieces.
  std::size_t best_start = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  // Skips the rest of the compressed run; the run is maximal, so the next piece is nonzero or the
  // end.
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // Elsewhere the previous piece already wrote its ':', so one more makes "::"; for a trailing
      // run "1:0:0:0:0:0:0:0" this gives "1::".
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    static constexpr char hex[] = "0123456789abcdef";
    char buf[4];
    int n = 0;
    unsigned v = address[i];
    // Lower-case hex without leading zeros, produced least significant digit first and then
    // written reversed.
    do {
      buf[n++] = hex[v & 0xF];
      v >>= 4;
    } while (v != 0);
    while (n > 0) out += buf[--n];
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// '%' is allowed, so existing escapes stay untouched; only C0-set bytes are encoded, and an empty
// host is returned empty, not refused.
std::expected<std::string, std::string> parse_opaque_host(std::string_view in) {
  for (unsigned char c : in) {
    if (is_forbidden_host_byte(c)) return std::unexpected(std::string(kUrlInvalidDomainChar));
  }
  std::string out;
  out.reserve(in.size());
  percent_encode(in, out, EncodeSet::c0_control);
  return out;
}

// Built once on first use and never closed; if ICU fails to open it, every later call sees nullptr
// too.
const UIDNA* uts46() {
  static const UIDNA* const instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                        &status);
    return U_SUCCESS(status) ? idna : nullptr;
  }();
  return instance;
}

// The checks that the URL rules switch off (CheckHyphens, VerifyDnsLength) but ICU reports anyway.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                             UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL |
                                             UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

// Non-ASCII bytes, or any label beginning "xn--" in any case, need ICU so punycode labels are
// validated; everything else takes the lower-casing path.
bool needs_uts46(std::string_view domain) {
  for (unsigned char c : domain) {
    if (c >= 0x80) return true;
  }
  for (std::string_view label : split_dots(domain)) {
    if (label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' && label[2] == '-' &&
        label[3] == '-') {
      return true;
    }
  }
  return false;
}

}  // namespace

std::expected<std::string, std::string> domain_to_ascii(std::string_view domain) {
  const auto fail = std::unexpected(std::string(kUrlInvalidIdn));
  std::string result;
  if (!needs_uts46(domain)) {
    // Plain ASCII without punycode labels maps to itself, lower-cased.
    result.reserve(domain.size());
    for (unsigned char c : domain) result += static_cast<char>(ascii_lower(c));
  } else {
    const UIDNA* idna = uts46();
    // ICU takes int32 lengths, so very long domains are refused up front.
    if (idna == nullptr || domain.size() > static_cast<std::size_t>(INT32_MAX / 4)) return fail;
    // A first guess of four output bytes per input byte plus 64.
    result.resize(domain.size() * 4 + 64);
    for (int attempt = 0; attempt < 2; ++attempt) {
      UErrorCode status = U_ZERO_ERROR;
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      const int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                               result.data(), static_cast<int32_t>(result.size()), &info, &status);
      // On overflow ICU returns the length it needs; one retry is made with that size, and a
      // second overflow fails below.
      if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
        result.resize(static_cast<std::size_t>(n) + 1);
        continue;
      }
      // Any error outside the ignored checks fails the whole domain.
      if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return fail;
      result.resize(static_cast<std::size_t>(n));
      break;
    }
  }
  // An empty ASCII domain is an error on either path.
  if (result.empty()) return fail;
  return result;
}

std::expected<std::string, std::string> parse_host(std::string_view input, bool is_opaque) {
  // A bracketed host is IPv6 whether or not the scheme is special; "[" alone fails the size check.
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::unexpected(std::string(kUrlInvalidIpv6));
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (is_opaque) return parse_opaque_host(input);
  if (input.empty()) return std::unexpected(std::string(kUrlEmptyHost));

  // Percent escapes are decoded before mapping, and ill-formed UTF-8 becomes U+FFFD so ICU
  // receives well-formed text.
  std::string domain = percent_decode(input);
  if (!is_valid_utf8(domain)) domain = utf8_sanitize(domain);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  for (unsigned char c : *ascii) {
    if (is_forbidden_domain_byte(c)) return std::unexpected(std::string(kUrlInvalidDomainChar));
  }
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace calvisk::url_detail
