// Percent-encoding, the form serializer and UTF-8 clean-up: the byte-level text steps of the URL parser.
#include <array>
#include <bitset>

#include "net/url.hpp"
#include "core/text.hpp"

namespace calvisk {
namespace {

using ByteSet = std::bitset<256>;

ByteSet with(ByteSet set, std::string_view chars) {
  for (unsigned char c : chars) set.set(c);
  return set;
}

// Every byte from 0x7F up is included, so each byte of a multibyte UTF-8 character is escaped
// separately.
ByteSet c0_control_set() {
  ByteSet s;
  for (int c = 0; c < 0x20; ++c) s.set(c);
  for (int c = 0x7F; c < 0x100; ++c) s.set(c);
  return s;
}

// Each set extends an earlier one, so path includes query and form includes everything down to c0;
// set_of indexes this array by the EncodeSet value, so the order here must match those values.
struct EncodeSets {
  std::array<ByteSet, 8> sets;
  EncodeSets() {
    const ByteSet c0 = c0_control_set();
    const ByteSet fragment = with(c0, " \"<>`");
    const ByteSet query = with(c0, " \"#<>");
    const ByteSet special_query = with(query, "'");
    const ByteSet path = with(query, "?^`{}");
    const ByteSet userinfo = with(path, "/:;=@[\\]|");
    const ByteSet component = with(userinfo, "$%&+,");
    const ByteSet form = with(component, "!'()~");
    sets = {c0, fragment, query, special_query, path, userinfo, component, form};
  }
};

const ByteSet& set_of(EncodeSet set) {
  // Built once on first use.
  static const EncodeSets all;
  return all.sets[static_cast<std::size_t>(set)];
}

constexpr char kHex[] = "0123456789ABCDEF";

}  // namespace

void percent_encode(std::string_view in, std::string& out, EncodeSet set, bool space_as_plus) {
  const ByteSet& bytes = set_of(set);
  for (unsigned char c : in) {
    // Checked before the set, so a space becomes '+' even in the form set, which also contains
    // space.
    if (space_as_plus && c == ' ') {
      out += '+';
    } else if (bytes.test(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // A '%' without two following hex digits is copied as is, e.g. "%zz" and a trailing "%4" stay
    // literal.
    if (in[i] == '%' && i + 2 < in.size()) {
      const int hi = hex_digit_value(static_cast<unsigned char>(in[i + 1]));
      const int lo = hex_digit_value(static_cast<unsigned char>(in[i + 2]));
      if (hi >= 0 && lo >= 0) {
        // The decoded byte is not decoded again, so "%2541" gives "%41".
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += in[i];
  }
  return out;
}

std::string form_urlencode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  percent_encode(in, out, EncodeSet::form_urlencoded, true);
  return out;
}

// Pairs are joined by '&' as name=value, e.g. ("a b", "x&y") gives "a+b=x%26y".
std::string form_urlencoded_serialize(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    percent_encode(name, out, EncodeSet::form_urlencoded, true);
    out += '=';
    percent_encode(value, out, EncodeSet::form_urlencoded, true);
  }
  return out;
}

namespace url_detail {
namespace {

// Length of the well-formed UTF-8 sequence at `i`, or 0 with `bad` set to the length of the maximal
// ill-formed prefix (at least 1), which a decoder replaces with one U+FFFD.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  // Lone continuation bytes, C0, C1 and F5 to FF are never valid leads and count as one bad byte.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // E0 needs a second byte of at least A0 (no overlong forms), and ED at most 9F (no
    // surrogates).
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    // F0 needs at least 90 (no overlong forms), and F4 at most 8F (nothing above U+10FFFF).
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) break;
    const unsigned char t = b(i + k);
    if (t < lo || t > hi) break;
    // Only the first continuation byte has a narrowed range.
    lo = 0x80;
    hi = 0xBF;
  }
  if (k > need) return need + 1;
  // The lead and the good continuations before the break form one bad run: E2 82 'A' gives bad =
  // 2, so 'A' is kept after the U+FFFD.
  bad = k;
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view in) {
  for (std::size_t i = 0; i < in.size();) {
    if (static_cast<unsigned char>(in[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence(in, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_sanitize(std::string_view in) {
  std::string out;
  out.reserve(in.size() + 8);
  for (std::size_t i = 0; i < in.size();) {
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence(in, i, bad);
    if (n == 0) {
      // U+FFFD in UTF-8.
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(in.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace url_detail
}  // namespace calvisk
