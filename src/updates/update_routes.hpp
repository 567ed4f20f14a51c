#pragma once
// Which address a download fetches: the route the user picked from the stored update section, the rule
// every installer address must satisfy, and the rule for each redirect on the way.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "net/url.hpp"

namespace calvisk {

// At most this many redirects are followed: the initial address and four more.
inline constexpr int kInstallerMaxAddresses = 5;

// "primary" or "backup" (exactly): the route's address from the manifest when updates are available and
// the route's mode is "internal". The error is a reason for update_failed_error.
std::expected<Url, std::string> select_update_route(const nlohmann::json& manifest, std::string_view route);

// An absolute https address without credentials, or http on a loopback host.
std::expected<Url, std::string> validate_installer_url(std::string_view address);

// The host is exactly "localhost", "127.0.0.1" or "[::1]". Narrower than the account address rule
// (all of 127.0.0.0/8): only these three open an installer download to plain http.
bool is_installer_loopback_host(const Url& address);

// The redirect rule of one download, made fresh for it. It refuses a redirect once five addresses have
// been requested, a target that fails validate_installer_url, and a loopback target unless the download
// started at a loopback address.
RedirectPolicy installer_redirect_policy(bool started_at_loopback);

}  // namespace calvisk
