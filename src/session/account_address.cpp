/*
 * Normalizes the account service's base address and decides which parsed URLs may carry account
 * traffic. Any HTTPS URL is allowed, HTTP is allowed only when the host is loopback, and every
 * other scheme is refused.
 */
#include "session/account_address.hpp"

#include <cctype>

#include "core/unicode.hpp"
#include "session/session_texts.hpp"

namespace calvisk {

namespace {

bool is_dotted_ipv4(std::string_view host) {
  int parts = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = host.find('.', start);
    std::string_view part = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || part.size() > 3) return false;
    for (char c : part) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

}  // namespace

std::string normalize_account_base_url(const std::optional<std::string>& server_url) {
  std::string base;
  if (server_url) base = std::string(trim_unicode_white_space(*server_url));
  if (base.empty()) base = std::string(kDefaultAccountBaseUrl);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

bool is_loopback_host(const Url& url) {
  const std::string& host = url.host();
  if (host == "localhost" || host == "[::1]") return true;
  // The parser writes every IPv4 form as dotted decimal, so a numeric test is exact here.
  return host.starts_with("127.") && is_dotted_ipv4(host);
}

std::expected<Url, std::string> parse_account_url(std::string_view address) {
  auto url = Url::parse(address);
  if (!url) return std::unexpected(std::string(kInvalidServerAddress) + url.error());
  bool secure = url->scheme() == "https";
  bool local_plain = url->scheme() == "http" && is_loopback_host(*url);
  if (!secure && !local_plain) return std::unexpected(std::string(kInvalidServerAddress) + std::string(kPlainHttpRefused));
  return std::move(*url);
}

}  // namespace calvisk
