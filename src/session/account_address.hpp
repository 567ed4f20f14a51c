#pragma once
// The account service's address as the pages give it, and the rule that keeps passwords and
// credentials off plain HTTP except on this machine.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "net/url.hpp"

namespace calvisk {

inline constexpr std::string_view kDefaultAccountBaseUrl = "http://127.0.0.1:3001";
inline constexpr std::string_view kPlainHttpRefused = "仅允许 HTTPS 地址（本机地址除外）";

// Trimmed, the built-in loopback address when absent or blank, without trailing "/".
std::string normalize_account_base_url(const std::optional<std::string>& server_url);

// localhost, 127.0.0.0/8 or [::1].
bool is_loopback_host(const Url& url);

// Parses base + path as an absolute URL that is HTTPS, or HTTP on a loopback host. Failures read
// "服务端地址无效: " and the reason.
std::expected<Url, std::string> parse_account_url(std::string_view address);

}  // namespace calvisk
