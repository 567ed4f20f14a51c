/*
 * Builds the account requests used before sign-in and turns each reply into the page's JSON or an
 * error text. The invite and register commands share post_account_json, which judges success by
 * the envelope and words errors by rule A. client_config does its own GET, judges success by
 * status alone, words errors by rule B, and stores the reply's update section before returning the
 * whole reply.
 */
#include "session/account_forms.hpp"

#include "core/json.hpp"
#include "session/account_address.hpp"
#include "session/account_exchange.hpp"
#include "session/service_envelope.hpp"
#include "session/update_manifest.hpp"

namespace calvisk {

namespace {

std::string or_default(const std::optional<std::string>& value, std::string_view fallback) {
  return value ? *value : std::string(fallback);
}

}  // namespace

std::expected<nlohmann::json, std::string> post_account_json(nlohmann::json body, std::string_view base,
                                                             std::string_view path, std::string_view label) {
  auto url = parse_account_url(std::string(base) + std::string(path));
  if (!url) return std::unexpected(std::move(url.error()));
  auto reply = exchange_whole(HttpRequest{"POST", url->href(), {}, JsonBody{std::move(body)}},
                              account_exchange_options());
  if (!reply) {
    // Headers already received means the reply could not be read; otherwise the request itself
    // failed. The text is the label, then that middle part, then the HTTP error message.
    auto middle = reply.error().after_headers ? kLabelReplyUnreadable : kLabelRequestFailed;
    return std::unexpected(std::string(label) + std::string(middle) + reply.error().error.message);
  }
  auto parsed = json_parse(reply->body);
  if (!parsed) return std::unexpected(std::string(label) + std::string(kLabelReplyUnreadable) + parsed.error());
  // A well-formed reply with any status goes to the envelope check, which decides success from the
  // status and the body together.
  if (envelope_succeeded(reply->status, *parsed)) return std::move(*parsed);
  return std::unexpected(envelope_error_rule_a(*parsed, label));
}

std::expected<nlohmann::json, std::string> client_validate_invite(const ClientInviteValidationRequest& request) {
  return post_account_json(nlohmann::json{{"inviteCode", request.invite_code}},
                           normalize_account_base_url(request.server_url), "/api/client/invitations/validate",
                           kInviteLabel);
}

std::expected<nlohmann::json, std::string> client_register(const ClientRegisterRequest& request) {
  // nlohmann::json keeps object keys sorted, so the body is sent in this alphabetical order
  // however it is listed.
  nlohmann::json body{{"confirmPassword", request.confirm_password},
                      {"email", request.email},
                      {"inviteCode", request.invite_code},
                      {"password", request.password},
                      {"username", request.username}};
  return post_account_json(std::move(body), normalize_account_base_url(request.server_url), "/api/client/register",
                           kRegisterLabel);
}

std::expected<nlohmann::json, std::string> client_config(const ClientConfigRequest& request) {
  auto url = parse_account_url(normalize_account_base_url(request.server_url) + "/api/client/config");
  if (!url) return std::unexpected(std::move(url.error()));
  url->append_query_pair("app_id", or_default(request.app_id, kDefaultConfigAppId));
  url->append_query_pair("platform", or_default(request.platform, "windows"));
  url->append_query_pair("version", or_default(request.version, "1.0.0"));
  auto reply = exchange_whole(HttpRequest{"GET", url->href(), {}, NoBody{}}, account_exchange_options());
  if (!reply) {
    auto prefix = reply.error().after_headers ? kConfigReplyUnreadable : kConfigConnectFailed;
    return std::unexpected(std::string(prefix) + reply.error().error.message);
  }
  auto parsed = json_parse(reply->body);
  // The body is parsed before the status is checked, so a non-JSON error page is reported as
  // unreadable rather than as a failed request.
  if (!parsed) return std::unexpected(std::string(kConfigReplyUnreadable) + parsed.error());
  if (reply->status < 200 || reply->status > 299) return std::unexpected(envelope_error_rule_b(*parsed, kConfigFailed));
  // When the reply has no /data/config/update, null is stored as the manifest.
  nlohmann::json update = nullptr;
  if (auto pointer = nlohmann::json::json_pointer("/data/config/update"); parsed->contains(pointer)) {
    update = parsed->at(pointer);
  }
  store_update_manifest(std::move(update));
  return std::move(*parsed);
}

}  // namespace calvisk
