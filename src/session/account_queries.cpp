/*
 * Builds the signed-in account queries (status, models, latency) against the current session's
 * base address. Each public command fills in the page's missing fields and hands the work to
 * run_in_session. Each fetch reads a session snapshot for the base address and builds the URL with
 * its query pairs. It then attaches the session's credentials through authorize_session_request,
 * sends and reads through the session guard, and judges the reply by the envelope, wording
 * failures with rule B and per-query prefixes.
 */
#include "session/account_queries.hpp"

#include <chrono>

#include "session/account_exchange.hpp"
#include "session/credential_gate.hpp"
#include "session/guarded_request.hpp"
#include "session/service_envelope.hpp"
#include "session/session_scope.hpp"
#include "session/session_store.hpp"
#include "session/session_texts.hpp"

namespace calvisk {

namespace {

// The three prefixes one query puts before a send error, a read error and the envelope's failure
// text.
struct QueryTexts {
  std::string_view send_failed;
  std::string_view read_failed;
  std::string_view failed;
};

// GET the address with the session's credentials; the reply object when the envelope says success.
std::expected<nlohmann::json, std::string> credentialed_query(SessionStore& store, const Url& url,
                                                              const QueryTexts& texts) {
  auto request = authorize_session_request(store, HttpClient{}, HttpRequest{"GET", url.href(), {}, NoBody{}},
                                           account_exchange_options());
  if (!request) return std::unexpected(std::move(request.error()));
  auto response = send_with_session_guard(std::move(*request));
  // Send and read failures keep the guard's display text behind the query's own prefix.
  if (!response) return std::unexpected(std::string(texts.send_failed) + response.error().display());
  // The status is taken before the response is moved into the reader, which consumes it.
  int status = response->status();
  auto reply = read_text_with_session_guard(std::move(*response), kAccountReplyLimit);
  if (!reply) return std::unexpected(std::string(texts.read_failed) + reply.error().display());
  if (envelope_succeeded(status, *reply)) return std::move(*reply);
  return std::unexpected(envelope_error_rule_b(*reply, texts.failed));
}

std::expected<Url, std::string> session_address(std::string_view base, std::string_view path) {
  auto url = Url::parse(std::string(base) + std::string(path));
  if (!url) return std::unexpected(std::string(kInvalidServerAddress) + url.error());
  return url;
}

std::string or_default(const std::optional<std::string>& value, std::string_view fallback) {
  return value ? *value : std::string(fallback);
}

}  // namespace

std::expected<nlohmann::json, std::string> fetch_client_status(SessionStore& store, std::string_view user_id,
                                                               std::string_view app_id, std::string_view platform,
                                                               std::string_view app_version) {
  auto snapshot = current_session_snapshot(store);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  // The base comes from the session snapshot, so the query goes to the server the session belongs
  // to, not to one the page names.
  auto url = session_address(snapshot->account_base_url, "/api/client/status");
  if (!url) return std::unexpected(std::move(url.error()));
  url->append_query_pair("app_id", app_id);
  url->append_query_pair("platform", platform);
  url->append_query_pair("version", app_version);
  url->append_query_pair("user_id", user_id);
  return credentialed_query(store, *url, {kStatusSendFailed, kStatusReadFailed, kStatusFailed});
}

std::expected<nlohmann::json, std::string> fetch_client_models(SessionStore& store, std::string_view user_id,
                                                               std::string_view app_id, std::string_view model_type) {
  auto snapshot = current_session_snapshot(store);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  auto url = session_address(snapshot->account_base_url, "/api/client/models");
  if (!url) return std::unexpected(std::move(url.error()));
  url->append_query_pair("type", model_type);
  url->append_query_pair("app_id", app_id);
  url->append_query_pair("user_id", user_id);
  return credentialed_query(store, *url, {kModelsSendFailed, kModelsReadFailed, kModelsFailed});
}

std::expected<Url, std::string> build_latency_probe_url(std::string_view account_base_url, std::string_view user_id) {
  while (!account_base_url.empty() && account_base_url.back() == '/') account_base_url.remove_suffix(1);
  auto url = session_address(account_base_url, "/api/client/status");
  // A parse failure passes through as it is, already prefixed.
  if (!url) return url;
  url->append_query_pair("user_id", user_id);
  return url;
}

std::expected<nlohmann::json, std::string> measure_client_latency(SessionStore& store) {
  auto snapshot = current_session_snapshot(store);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  auto url = build_latency_probe_url(snapshot->account_base_url, snapshot->user_id);
  if (!url) return std::unexpected(std::move(url.error()));
  HttpOptions options;
  // Only a 15 s deadline is set here, not the account exchange options.
  options.deadline = std::chrono::seconds(15);
  // The clock starts before authorization, so the measured time covers authorizing, sending,
  // reading, parsing and the envelope check, not the network round trip alone.
  const auto started = std::chrono::steady_clock::now();
  auto request = authorize_session_request(store, HttpClient{}, HttpRequest{"GET", url->href(), {}, NoBody{}}, options);
  if (!request) return std::unexpected(std::move(request.error()));
  auto response = send_with_session_guard(std::move(*request));
  if (!response) return std::unexpected(std::string(kLatencySendFailed) + response.error().display());
  int status = response->status();
  auto body = read_body_with_session_guard(std::move(*response), kAccountReplyLimit);
  if (!body) return std::unexpected(std::string(kLatencyReadFailed) + body.error().display());
  // The raw body is parsed here, before the envelope check.
  auto reply = parse_account_response_json(kLatencyLabel, status, *body);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (!envelope_succeeded(status, *reply)) return std::unexpected(envelope_error_rule_b(*reply, kLatencyFailed));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  double latency_ms = std::chrono::duration<double, std::milli>(elapsed).count();
  // Only a successful probe yields a time; nlohmann::json sorts keys, so "data" is written before
  // "success".
  return nlohmann::json{{"data", {{"latencyMs", latency_ms}}}, {"success", true}};
}

std::expected<nlohmann::json, std::string> client_status(SessionStore& store, const ClientStatusRequest& request) {
  std::string user_id = request.user_id;
  // Missing app_id, platform and version fall back to fixed defaults; user_id has no default.
  std::string app_id = or_default(request.app_id, "brimova-desktop");
  std::string platform = or_default(request.platform, "windows");
  std::string version = or_default(request.app_version, "1.0.0");
  return run_in_session(store, [&] { return fetch_client_status(store, user_id, app_id, platform, version); });
}

std::expected<nlohmann::json, std::string> client_models(SessionStore& store, const ClientModelsRequest& request) {
  std::string user_id = request.user_id;
  std::string app_id = or_default(request.app_id, "brimova-desktop");
  // A missing model type asks for "all".
  std::string model_type = or_default(request.model_type, "all");
  return run_in_session(store, [&] { return fetch_client_models(store, user_id, app_id, model_type); });
}

std::expected<nlohmann::json, std::string> client_latency(SessionStore& store) {
  // The probe takes no request: the user id comes from the session snapshot.
  return run_in_session(store, [&] { return measure_client_latency(store); });
}

}  // namespace calvisk
