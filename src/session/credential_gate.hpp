#pragma once
// The one way a request gets the session's credentials: the bearer token and a fresh proof are added
// only for the session's own origin and only under its client and relay paths.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "session/session_state.hpp"

namespace calvisk {

class SessionStore;

inline constexpr std::string_view kSessionServiceAddressInvalid = "服务地址无效";
inline constexpr std::string_view kCredentialTargetRefused = "拒绝向非会话服务地址发送凭据";

// A request carrying the session's credentials, with the session copy that authorised it. Only
// authorize_session_request makes one; afterwards only the body and extra headers may change.
class SessionRequest {
 public:
  const HttpRequest& request() const { return request_; }
  const HttpOptions& options() const { return options_; }
  const HttpClient& client() const { return client_; }
  const SessionState& snapshot() const { return snapshot_; }
  SessionStore& store() const { return *store_; }

 private:
  friend std::expected<SessionRequest, std::string> authorize_session_request(SessionStore&, HttpClient,
                                                                               HttpRequest, HttpOptions);
  friend SessionRequest session_request_json(SessionRequest, nlohmann::json);
  friend SessionRequest session_request_header(SessionRequest, std::string, std::string);
  SessionRequest() = default;

  HttpClient client_;
  HttpRequest request_;
  HttpOptions options_;
  SessionState snapshot_;
  SessionStore* store_ = nullptr;
};

// `request` holds the method and address; its other fields are kept. Redirects are never followed
// for a credentialed request, whatever `options` asks.
std::expected<SessionRequest, std::string> authorize_session_request(SessionStore& store, HttpClient client,
                                                                     HttpRequest request, HttpOptions options = {});

// Sets a JSON body (sent as application/json).
SessionRequest session_request_json(SessionRequest request, nlohmann::json body);
// Adds one header.
SessionRequest session_request_header(SessionRequest request, std::string name, std::string value);

// Bytewise prefixes of the paths that may carry credentials.
bool is_credentialed_path(std::string_view path);

}  // namespace calvisk
