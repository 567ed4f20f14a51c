/*
 * Signs in with a username and password, then stores the session the account service returns.
 * client_login resets the store, which yields the new generation, and loads or creates the
 * installation key. It checks the login address, looks up the public IP on a best-effort basis,
 * and posts the body from build_login_body without following redirects. It pulls the token, ids,
 * gateway and lease from the reply envelope and stores a complete SessionState. The answer to the
 * pages carries the session counters and placeholders, never the token or key.
 */
#include "session/sign_in.hpp"

#include <chrono>

#include "core/app_identity.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "session/account_address.hpp"
#include "session/account_exchange.hpp"
#include "session/service_envelope.hpp"
#include "session/session_store.hpp"
#include "session/session_texts.hpp"

namespace calvisk {

namespace {

// One deadline covers each request here: the IP lookup and the login post each get 15 seconds.
constexpr auto kLoginTimeout = std::chrono::seconds(15);

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Only an absent value takes the fallback; a present empty string is kept as it is.
std::string or_default(const std::optional<std::string>& value, std::string_view fallback) {
  return value ? *value : std::string(fallback);
}

HttpOptions login_options() {
  HttpOptions options;
  options.deadline = kLoginTimeout;
  options.redirects.follow = false;  // a password never follows a redirect
  return options;
}

// The trimmed "/data/ip" of the lookup reply, or null; the lookup never fails the sign-in.
nlohmann::json lookup_public_ip(const std::string& base) {
  auto url = Url::parse(base + "/api/client/public-ip");
  if (!url) return nullptr;
  auto reply = exchange_whole(HttpRequest{"GET", url->href(), {}, NoBody{}}, login_options());
  if (!reply || reply->status < 200 || reply->status > 299) return nullptr;
  auto parsed = json_parse(reply->body);
  if (!parsed) return nullptr;
  const nlohmann::json* ip = nullptr;
  try {
    ip = &parsed->at(nlohmann::json::json_pointer("/data/ip"));
  } catch (const nlohmann::json::exception&) {
    return nullptr;
  }
  if (!ip->is_string()) return nullptr;
  std::string_view trimmed = trim_unicode_white_space(ip->get_ref<const std::string&>());
  if (trimmed.empty()) return nullptr;
  return std::string(trimmed);
}

// Gives an empty string for a non-object, a missing key or a non-string, so client_login's
// emptiness check catches each of these cases the same way.
std::string text_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

// Returns null for a missing member or a non-object, so a chain such as data then session still
// works when data itself is missing.
nlohmann::json copy_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nlohmann::json(nullptr) : *it;
}

// A non-empty string id is taken as it is. Any other id is compacted and stripped of leading and
// trailing quote characters. For example, 42 becomes "42" and true becomes "true". The empty
// string compacts to two quotes and so gives empty.
std::string user_id_text(const nlohmann::json& user) {
  if (!user.is_object()) return {};
  auto it = user.find("id");
  if (it == user.end()) return {};
  if (it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
  std::string text = json_compact(*it);
  std::size_t first = text.find_first_not_of('"');
  if (first == std::string::npos) return {};
  std::size_t last = text.find_last_not_of('"');
  return text.substr(first, last - first + 1);
}

}  // namespace

nlohmann::json build_login_body(const ClientLoginRequest& request, std::string_view public_key_pem,
                                const nlohmann::json& reported_public_ip) {
  // The device code falls back to the device hash, which itself falls back to "unknown-device", so
  // both are always present.
  std::string device_hash = or_default(request.device_hash, "unknown-device");
  std::string device_code = request.device_code ? *request.device_code : device_hash;
  return nlohmann::json{{"appId", or_default(request.app_id, kDefaultLoginAppId)},
                        {"appName", or_default(request.app_name, kAppProductTitle)},
                        {"appVersion", or_default(request.app_version, "1.0.0")},
                        {"deviceCode", device_code},
                        {"deviceHash", device_hash},
                        {"deviceName", or_default(request.device_name, "")},
                        {"installationPublicKey", std::string(public_key_pem)},
                        {"password", request.password},
                        {"platform", or_default(request.platform, "windows")},
                        {"reportedPublicIp", reported_public_ip},
                        {"username", request.username}};
}

std::expected<nlohmann::json, std::string> client_login(SessionStore& store, const InstallationKeySource& keys,
                                                        const ClientLoginRequest& request) {
  // The reset comes before any check, and the generation it returns tags the state stored at the
  // end and the answer.
  const std::uint64_t generation = reset_session_store(store);
  const std::string base = normalize_account_base_url(request.server_url);
  auto key = load_or_create_installation_key(keys);
  // A key error is passed up unchanged, before anything is sent over the network.
  if (!key) return std::unexpected(std::move(key.error()));
  // Checked before any contact, so that nothing is sent to a refused address.
  auto login_url = parse_account_url(base + "/api/client/login");
  if (!login_url) return std::unexpected(std::move(login_url.error()));

  // A failed lookup sends JSON null as reportedPublicIp instead of stopping the sign-in.
  nlohmann::json public_ip = lookup_public_ip(base);
  nlohmann::json body = build_login_body(request, public_key_to_pem(key->public_key()), public_ip);

  const Clock& clock = store.clock();
  const MonoTime started = clock.monotonic_now();
  auto reply = exchange_whole(HttpRequest{"POST", login_url->href(), {}, JsonBody{std::move(body)}}, login_options());
  if (!reply) {
    // after_headers tells a failure while reading the body apart from one before any response
    // arrived, and picks the matching prefix for the error text.
    auto prefix = reply.error().after_headers ? kLoginReadFailed : kLoginRequestFailed;
    return std::unexpected(std::string(prefix) + reply.error().error.message);
  }
  auto parsed = parse_account_response_json(kLoginLabel, reply->status, reply->body);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const nlohmann::json& root = *parsed;
  // A failed envelope prefers the server's own message string, and only falls back to the fixed
  // text when there is none.
  if (!envelope_succeeded(reply->status, root)) {
    if (root.is_object()) {
      if (auto message = root.find("message"); message != root.end() && message->is_string()) {
        return std::unexpected(message->get<std::string>());
      }
    }
    return fail(kLoginFailed);
  }

  nlohmann::json data = copy_member(root, "data");
  nlohmann::json session = copy_member(data, "session");
  nlohmann::json user = copy_member(data, "user");
  SessionState state;
  state.access_token = text_member(session, "accessToken");
  state.session_id = text_member(session, "id");
  state.gateway_base_url = text_member(session, "gatewayBaseUrl");
  state.user_id = user_id_text(user);
  // All four fields are required; a reply that passes the envelope check but misses any of them
  // still fails.
  if (state.access_token.empty() || state.user_id.empty() || state.session_id.empty() ||
      state.gateway_base_url.empty()) {
    return fail(kLoginMissingSession);
  }
  // The round trip is measured on the monotonic clock from just before the post, so a wall-clock
  // change cannot distort it. It is handed to the lease parser together with the session object.
  auto round_trip = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.monotonic_now() - started);
  auto lease = parse_session_lease(session, round_trip);
  if (!lease) return std::unexpected(std::move(lease.error()));

  const MonoTime now = clock.monotonic_now();
  state.account_base_url = base;
  state.signing_key = std::move(*key);
  state.generation = generation;
  // The same lease sets a monotonic deadline for local checks and a wall-clock expiry.
  state.lease_deadline = now + *lease;
  state.lease_expires_at = clock.system_now() + std::chrono::duration_cast<WallTime::duration>(*lease);
  // Due now means the first watchdog tick after storing starts a heartbeat round straight away.
  state.next_heartbeat_due = now;
  state.failed_rounds = 0;
  // The id is copied here because state is moved into the store on the next line.
  std::string session_id = state.session_id;
  if (auto stored = store_session_state(store, std::move(state)); !stored) {
    return std::unexpected(std::move(stored.error()));
  }

  // Only the id, the generation and the server's device and timing counters reach the pages;
  // missing counters appear as null.
  nlohmann::json answer_session{{"id", session_id},
                                {"generation", generation},
                                {"onlineDevices", copy_member(session, "onlineDevices")},
                                {"maxConcurrentDevices", copy_member(session, "maxConcurrentDevices")},
                                {"heartbeatIntervalSeconds", copy_member(session, "heartbeatIntervalSeconds")},
                                {"offlineAfterSeconds", copy_member(session, "offlineAfterSeconds")}};
  nlohmann::json login_data{{"user", user},
                            {"accessToken", kManagedSessionPlaceholder},
                            {"apiKey", kManagedSessionPlaceholder},
                            {"apiKeyLoaded", true},
                            {"session", std::move(answer_session)}};
  // The heartbeat part reports connected at once, and the login part wraps the user and
  // placeholders in the success envelope.
  return nlohmann::json{
      {"success", true},
      {"data",
       {{"heartbeat", {{"data", {{"status", "connected"}}}, {"success", true}}},
        {"login", {{"success", true}, {"data", std::move(login_data)}}}}}};
}

}  // namespace calvisk
