/*
 * Logout in two steps. end_stored_session ends the current session locally and keeps a copy of it.
 * release_ended_session then uses that copy's token, key and account address to send a signed
 * logout request, and reports released only for a 2xx status. client_logout chains the two.
 */
#include "session/logout.hpp"

#include "net/http_client.hpp"
#include "net/url.hpp"
#include "session/request_proof.hpp"
#include "session/session_scope.hpp"
#include "session/session_store.hpp"
#include "session/session_texts.hpp"

namespace calvisk {

namespace {

nlohmann::json released_answer(bool released) {
  return nlohmann::json{{"success", true}, {"data", {{"released", released}}}};
}

}  // namespace

std::optional<SessionState> end_stored_session(SessionStore& store) {
  auto snapshot = current_session_snapshot(store);
  if (!snapshot) return std::nullopt;
  end_session(store, *snapshot, false);
  return std::move(*snapshot);
}

std::expected<nlohmann::json, std::string> release_ended_session(const std::optional<SessionState>& ended,
                                                                 std::chrono::milliseconds wait, bool send) {
  // No session was taken, so nothing is sent and released is false, which is not an error.
  if (!ended) return released_answer(false);
  auto address = Url::parse(ended->account_base_url + "/api/client/sessions/logout");
  if (!address) return std::unexpected(std::string(kInvalidServerAddress) + address.error());
  if (!ended->signing_key) return std::unexpected(std::string(kSessionStateBroken));
  auto proof = build_dpop_proof(*ended->signing_key, "POST", *address);
  if (!proof) return std::unexpected(std::move(proof.error()));
  // The address, key and proof are checked before this return, so their errors surface even when
  // nothing is sent.
  if (!send) return released_answer(false);

  HttpRequest request{"POST",
                      address->href(),
                      {HttpHeader{"Authorization", "Bearer " + ended->access_token, true},
                       HttpHeader{"DPoP", std::move(*proof), true}},
                      JsonBody{nlohmann::json{{"sessionId", ended->session_id}}}};
  HttpOptions options;
  options.deadline = wait;
  // The bearer token and proof must never be carried on to wherever a redirect points.
  options.redirects.follow = false;
  // The status line and headers are all we wait for; the body is never read.
  int status = 0;
  HttpSink sink = HttpSink::pieces([](std::string_view) { return false; });
  sink.on_headers = [&](int code, const HttpHeaders&) {
    status = code;
    return false;
  };
  AmbientTask task;
  (void)HttpClient{}.perform(request, options, sink, task.context().cancel_check());
  return released_answer(status >= 200 && status <= 299);
}

std::expected<nlohmann::json, std::string> client_logout(SessionStore& store, std::chrono::milliseconds wait) {
  return release_ended_session(end_stored_session(store), wait);
}

std::expected<nlohmann::json, std::string> release_client_session(SessionStore& store,
                                                                  std::chrono::milliseconds wait) {
  return client_logout(store, wait);
}

void logout_and_exit(SessionStore& store, const std::function<void(int exit_code)>& exit_application) {
  (void)client_logout(store);
  exit_application(0);
}

}  // namespace calvisk
