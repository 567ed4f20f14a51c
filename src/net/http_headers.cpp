// Header bookkeeping, redaction, the form encoder and the pieces body; no curl here.
#include <algorithm>
#include <array>

#include "net/http_client.hpp"

namespace calvisk {
namespace {

bool equals_ignore_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    return lower(x) == lower(y);
  });
}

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
  return "Other";
}

bool is_sensitive_header(const HttpHeader& header) {
  if (header.sensitive) return true;
  return std::ranges::any_of(kAlwaysSensitive,
                             [&](std::string_view name) { return equals_ignore_case(name, header.name); });
}

std::string summarize_headers(std::span<const HttpHeader> headers) {
  std::string out;
  for (const auto& header : headers) {
    if (!out.empty()) out += '\n';
    out += header.name;
    out += ": ";
    out += is_sensitive_header(header) ? std::string(kRedactedValue) : header.value;
  }
  return out;
}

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

void HttpHeaders::add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string_view> HttpHeaders::get(std::string_view name) const {
  for (const auto& [key, value] : entries_) {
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
    total += std::visit([](const auto& text) { return std::string_view(text).size(); }, piece);
  }
  return total;
}

std::string PiecesBody::joined() const {
  std::string all;
  all.reserve(size());
  for (const auto& piece : pieces) {
    std::visit([&](const auto& text) { all.append(text); }, piece);
  }
  return all;
}

}  // namespace calvisk
