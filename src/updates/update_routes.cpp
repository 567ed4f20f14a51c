/*
 * Turns a stored update section and a route name into a checked installer address, and builds the
 * redirect rule for one download. select_update_route reads the section's flag and the route's
 * mode and address keys, then hands the address to validate_installer_url. The redirect rule
 * applies that same check to every redirect target. is_installer_loopback_host decides both when
 * plain http is allowed and when a redirect into loopback is refused.
 */
#include "updates/update_routes.hpp"

#include <limits>
#include <memory>

#include "core/json.hpp"
#include "updates/update_texts.hpp"

namespace calvisk {

namespace {

struct RouteKeys {
  std::string_view mode;
  std::string_view url;
};

// Maps only the two exact route names to their manifest keys; any other text, including a
// different letter case, gives nothing and so kInvalidRoute.
std::optional<RouteKeys> route_keys(std::string_view route) {
  if (route == "primary") return RouteKeys{"downloadMode", "downloadUrl"};
  if (route == "backup") return RouteKeys{"backupDownloadMode", "backupDownloadUrl"};
  return std::nullopt;
}


}  // namespace

std::expected<Url, std::string> select_update_route(const nlohmann::json& manifest, std::string_view route) {
  const nlohmann::json* available = manifest.is_object() ? json_member(manifest, "updateAvailable") : nullptr;
  if (!available || !available->is_boolean() || !available->get<bool>()) {
    return std::unexpected(std::string(kCheckForUpdateFirst));
  }
  const auto keys = route_keys(route);
  if (!keys) return std::unexpected(std::string(kInvalidRoute));
  const nlohmann::json* mode = json_member(manifest, keys->mode);
  if (!mode || !mode->is_string() || mode->get_ref<const std::string&>() != "internal") {
    return std::unexpected(std::string(kRouteNeedsBrowser));
  }
  const nlohmann::json* url = json_member(manifest, keys->url);
  // An absent or non-text address is passed on as an empty text, leaving the verdict to
  // validate_installer_url.
  return validate_installer_url(url && url->is_string() ? std::string_view(url->get_ref<const std::string&>())
                                                        : std::string_view());
}

std::expected<Url, std::string> validate_installer_url(std::string_view address) {
  auto url = Url::parse(address);
  if (!url) return std::unexpected(std::string(kInvalidInstallerUrl));
  if (!url->username().empty() || !url->password().empty()) {
    return std::unexpected(std::string(kHttpsDirectLinkRequired));
  }
  if (url->scheme() == "https" || (url->scheme() == "http" && is_installer_loopback_host(*url))) return std::move(*url);
  return std::unexpected(std::string(kHttpsDirectLinkRequired));
}

bool is_installer_loopback_host(const Url& address) {
  if (address.host_is_null()) return false;
  const std::string& host = address.host();
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

RedirectPolicy installer_redirect_policy(bool started_at_loopback) {
  // The rule does its own counting; the client's cap is set out of its way.
  auto requested = std::make_shared<int>(1);
  RedirectPolicy policy;
  policy.follow = true;
  policy.max_hops = std::numeric_limits<int>::max();
  policy.check = [requested, started_at_loopback](const std::string&, const std::string& target) {
    if (*requested >= kInstallerMaxAddresses) return false;
    ++*requested;
    auto url = validate_installer_url(target);
    if (!url) return false;
    return started_at_loopback || !is_installer_loopback_host(*url);
  };
  return policy;
}

}  // namespace calvisk
