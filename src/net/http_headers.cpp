// Header bookkeeping, redaction, the form encoder and the pieces body; no curl here.
#include <algorithm>
#include <array>
#include <cstring>

#include "net/http_client.hpp"

namespace calvisk {
namespace {

// Lowers only ASCII A to Z, so bytes outside ASCII must match exactly; strings of different
// lengths never match.
bool equals_ignore_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    return lower(x) == lower(y);
  });
}

// Matched against a header's name ignoring case, so "cookie" or "AUTHORIZATION" is redacted even
// when its `sensitive` flag is false.
constexpr std::array<std::string_view, 4> kAlwaysSensitive = {"Authorization", "Cookie", "DPoP",
                                                              "Proxy-Authorization"};

}  // namespace

std::string_view to_string(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::Connect: return "Connect";
    case HttpErrorKind::Tls: return "Tls";
    case HttpErrorKind::ConnectTimeout: return "ConnectTimeout";
    case HttpErrorKind::HeadersTimeout: return "HeadersTimeout";
    case HttpErrorKind::DeadlineExceeded: return "DeadlineExceeded";
    case HttpErrorKind::Stalled: return "Stalled";
    case HttpErrorKind::TooLarge: return "TooLarge";
    case HttpErrorKind::Cancelled: return "Cancelled";
    case HttpErrorKind::Aborted: return "Aborted";
    case HttpErrorKind::RedirectRefused: return "RedirectRefused";
    case HttpErrorKind::TooManyRedirects: return "TooManyRedirects";
    case HttpErrorKind::Other: return "Other";
  }
  // Reached only for a value outside the listed enumerators, such as one made by a cast.
  return "Other";
}

bool is_sensitive_header(const HttpHeader& header) {
  // The caller's flag wins before any name is compared.
  if (header.sensitive) return true;
  return std::ranges::any_of(kAlwaysSensitive,
                             [&](std::string_view name) { return equals_ignore_case(name, header.name); });
}

std::string summarize_headers(std::span<const HttpHeader> headers) {
  std::string out;
  for (const auto& header : headers) {
    // The separator goes before every header but the first; an empty span gives an empty string.
    if (!out.empty()) out += '\n';
    out += header.name;
    out += ": ";
    // The value is swapped for the marker, never shortened or partly shown.
    out += is_sensitive_header(header) ? std::string(kRedactedValue) : header.value;
  }
  return out;
}

// Example: fields {"a b", "x/y"} give "a+b=x%2Fy"; a second pair adds "&" first. Every pair writes
// at least "=", so only an empty span gives "".
std::string encode_form(std::span<const std::pair<std::string, std::string>> fields) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto encode = [](std::string& out, std::string_view text) {
    for (unsigned char c : text) {
      bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                  c == '-' || c == '.' || c == '_';
      if (keep) {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        // The high nibble comes first and both digits are uppercase, so '/' (0x2F) becomes "%2F".
        out += kHex[c >> 4];
        out += kHex[c & 0x0F];
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    encode(out, name);
    out += '=';
    encode(out, value);
  }
  return out;
}

namespace {

// Each byte's form encoding, packed little-end first into four bytes, and its length (1 or 3).
struct FormCode {
  std::array<std::uint32_t, 256> bytes{};
  std::array<std::uint8_t, 256> length{};
};

// Built at compile time with the same rules as `encode_form`. A kept byte or space uses only the
// low byte (space as '+'). An escape packs '%' low, then the two hex digits, so '/' is stored as
// '%' | '2' << 8 | 'F' << 16 with length 3.
constexpr FormCode kFormCode = [] {
  constexpr char kHex[] = "0123456789ABCDEF";
  FormCode code;
  for (unsigned c = 0; c < 256; ++c) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                      c == '-' || c == '.' || c == '_';
    if (keep || c == ' ') {
      code.bytes[c] = keep ? c : static_cast<unsigned>('+');
      code.length[c] = 1;
    } else {
      code.bytes[c] = static_cast<unsigned>('%') | static_cast<unsigned>(kHex[c >> 4]) << 8 |
                      static_cast<unsigned>(kHex[c & 0x0F]) << 16;
      code.length[c] = 3;
    }
  }
  return code;
}();

}  // namespace

std::uint64_t form_encoded_size(std::string_view text) {
  std::uint64_t size = 0;
  // Example: "a b/" gives 1 + 1 + 3 = 5. This matches what `encode_form` writes for one value.
  for (const unsigned char c : text) size += kFormCode.length[c];
  return size;
}

std::pair<std::size_t, std::size_t> form_encode_some(std::string_view text, std::size_t from, std::span<char> out) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = from;
  std::size_t o = 0;
  const std::size_t room = out.size();
  // Four bytes are stored for every input byte (only its length counts), so the fast loop keeps four
  // bytes of room; the last few bytes go one by one.
  while (i < text.size() && o + 4 <= room) {
    const unsigned char c = in[i++];
    std::memcpy(out.data() + o, &kFormCode.bytes[c], 4);
    o += kFormCode.length[c];
  }
  // Byte by byte, so the tail of `out` is never written past. It stops before a code that would
  // not fit whole.
  while (i < text.size()) {
    const unsigned char c = in[i];
    const std::size_t n = kFormCode.length[c];
    if (o + n > room) break;
    const std::uint32_t code = kFormCode.bytes[c];
    for (std::size_t k = 0; k < n; ++k) out[o + k] = static_cast<char>(code >> (8 * k));
    o += n;
    ++i;
  }
  // Example: "a/b" into three bytes skips the fast loop. 'a' fits, then "%2F" would need four, so
  // this gives {1, 1} and a later call resumes at `from` + 1.
  return {i - from, o};
}

void HttpHeaders::add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string_view> HttpHeaders::get(std::string_view name) const {
  for (const auto& [key, value] : entries_) {
    // Gives the earliest value in arrival order; `get_all` keeps every repeat in that order.
    if (equals_ignore_case(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::vector<std::string_view> HttpHeaders::get_all(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& [key, value] : entries_) {
    if (equals_ignore_case(key, name)) values.emplace_back(value);
  }
  return values;
}

std::uint64_t PiecesBody::size() const {
  std::uint64_t total = 0;
  for (const auto& piece : pieces) {
    if (const auto* form = std::get_if<FormEncodedView>(&piece)) {
      // Counted at encoded size, so `size` is the number of bytes that go out, not the bytes the
      // caller holds.
      total += form_encoded_size(form->data);
    } else if (const auto* text = std::get_if<std::string>(&piece)) {
      total += text->size();
    } else {
      total += std::get<std::string_view>(piece).size();
    }
  }
  return total;
}

std::string PiecesBody::joined() const {
  std::string all;
  all.reserve(size());
  for (const auto& piece : pieces) {
    if (const auto* form = std::get_if<FormEncodedView>(&piece)) {
      const std::size_t at = all.size();
      // Grown to exactly the encoded size, so one `form_encode_some` call fills it: the slow loop
      // finishes the last bytes that the four-byte fast loop cannot.
      all.resize(at + form_encoded_size(form->data));
      form_encode_some(form->data, 0, std::span<char>(all).subspan(at));
    } else if (const auto* text = std::get_if<std::string>(&piece)) {
      all.append(*text);
    } else {
      all.append(std::get<std::string_view>(piece));
    }
  }
  return all;
}

}  // namespace calvisk
