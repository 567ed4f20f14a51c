/*
 * Attaches the session's credentials to an outgoing request only after checking where it goes. The
 * current session copy supplies the service address; the target must share that origin and start
 * with one of the credentialed path prefixes. Only then are a bearer header and a freshly built
 * proof for the method and parsed address added. The resulting SessionRequest holds the client,
 * request, options and session copy, and the two helpers only set its body or append headers.
 */
#include "session/credential_gate.hpp"

#include "net/url.hpp"
#include "session/request_proof.hpp"
#include "session/session_store.hpp"
#include "session/session_texts.hpp"

namespace calvisk {

namespace {

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Same scheme, host and port (a default port written out or left out alike); an opaque origin
// matches nothing.
bool same_origin(const Url& a, const Url& b) {
  std::string origin = a.origin();
  // Opaque origins all serialise as "null", so without this test two of them would compare equal
  // and pass the origin check.
  return origin != "null" && origin == b.origin();
}

}  // namespace

bool is_credentialed_path(std::string_view path) {
  return path.starts_with("/api/client/") || path.starts_with("/gateway/newapi/");
}

std::expected<SessionRequest, std::string> authorize_session_request(SessionStore& store, HttpClient client,
                                                                     HttpRequest request, HttpOptions options) {
  auto snapshot = current_session_snapshot(store);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  auto service = Url::parse(snapshot->account_base_url);
  if (!service) return fail(kSessionServiceAddressInvalid);
  // The parsed path has its dot segments resolved, so "/api/client/../../x" cannot slip through.
  auto target = Url::parse(request.url);
  if (!target || !same_origin(*target, *service) || !is_credentialed_path(target->path())) {
    return fail(kCredentialTargetRefused);
  }
  if (!snapshot->signing_key) return fail(kSessionStateBroken);
  // The proof is built over the parsed target, not the raw string, so it names the same address
  // the path check approved.
  auto proof = build_dpop_proof(*snapshot->signing_key, request.method, *target);
  if (!proof) return std::unexpected(std::move(proof.error()));
  request.headers.push_back(HttpHeader{"Authorization", "Bearer " + snapshot->access_token, true});
  request.headers.push_back(HttpHeader{"DPoP", std::move(*proof), true});
  // With redirects off, the credential headers are never resent to an address the origin and path
  // checks did not see.
  options.redirects.follow = false;

  SessionRequest out;
  out.client_ = std::move(client);
  out.request_ = std::move(request);
  out.options_ = std::move(options);
  out.snapshot_ = std::move(*snapshot);
  out.store_ = &store;
  return out;
}

SessionRequest session_request_json(SessionRequest request, nlohmann::json body) {
  request.request_.body = JsonBody{std::move(body)};
  return request;
}

SessionRequest session_request_header(SessionRequest request, std::string name, std::string value) {
  request.request_.headers.push_back(HttpHeader{std::move(name), std::move(value), false});
  return request;
}

}  // namespace calvisk
