#pragma once
// A loopback account service for the session runtime's tests, on TestServer. It speaks the client
// routes (public address, sign-in, registration, invite check, configuration, status, models,
// heartbeat, logout) and a credentialed gateway echo under "/gateway/newapi/". Session tokens carry the
// claims the client checks and a real Ed25519 signature; leases count from the real clock. Every
// credentialed request must carry a bearer token of the session (the current one, or the one the last
// renewal replaced while that one's lease lasts) and a DPoP proof that verifies against the public key
// registered at sign-in (method, path, iat within 60 s, unseen jti); otherwise the answer is 401 with
// "code": "SESSION_PROOF_INVALID".
//
// Faults: script(path, reply, times) answers the next `times` requests of that path with the reply as
// given (delay, stall, drop, HTML, retry-after, a session-ending code, an oversized body...); gate(path,
// wait) holds each request of that path in `wait` before it is handled, and `wait` may answer it instead
// (no request is held by default).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_server.hpp"

namespace calvisk::test {

class AccountService {
 public:
  AccountService();
  ~AccountService();
  AccountService(const AccountService&) = delete;
  AccountService& operator=(const AccountService&) = delete;

  std::string base_url() const { return server_.base_url(); }
  std::string url(std::string_view path) const { return server_.url(path); }
  TestServer& server() { return server_; }

  // A user who may sign in; `id` is sent as the user's "id" (a string or a number).
  void add_user(std::string username, std::string password, nlohmann::json id);
  // Lease length granted by sign-in and heartbeat.
  void set_lease(std::chrono::seconds lease);
  // Answers the next `times` requests of `path` with `reply` instead of the normal handling.
  void script(std::string path, Reply reply, int times = 1);
  // Runs `wait` (which may block) before each later request of `path` is handled, scripted or not; a reply
  // it gives answers the request instead.
  using Gate = std::function<std::optional<Reply>(const RecordedRequest&)>;
  void gate(std::string path, Gate wait);
  // The "/data/config/update" value of the configuration reply (absent when unset).
  void set_update_section(std::optional<nlohmann::json> update);
  // Valid invite codes for the invite check and registration.
  void add_invite(std::string code);

  // A session token of the shape the client accepts, signed by this service.
  std::string mint_token(const std::string& session_id, const std::string& user_id,
                         std::int64_t lifetime_seconds = 300) const;

  // Counters and the latest session, for assertions.
  int proofs_accepted() const;
  int proofs_refused() const;
  int logouts() const;
  int heartbeats() const;
  std::optional<std::string> last_public_key() const;
  std::string current_token(const std::string& session_id) const;
  bool session_active(const std::string& session_id) const;
  std::vector<RecordedRequest> requests(std::string_view path) const;
  // Checks bearer and proof as every guarded route does: nullopt when accepted, else the refusal. Sets
  // *session_id on success (when given). Other test services in front of this one reuse it.
  std::optional<Reply> check_credentials(const RecordedRequest& request, std::string* session_id);

 private:
  struct Session {
    std::string user_id;
    std::string token;
    std::string public_key_pem;
    bool active = true;
    // The token a renewal replaced stays good until its own lease ends, so that a request sent with it
    // just before the renewal is still taken; the current one is good while the session is.
    std::int64_t token_until = 0;
    std::string previous_token;
    std::int64_t previous_until = 0;
  };
  struct Scripted {
    Reply reply;
    int times = 0;
  };

  std::optional<Reply> take_script(const std::string& path);
  Gate gate_of(const std::string& path) const;
  nlohmann::json lease_fields(const std::string& session_id, const std::string& user_id, std::string& token_out);

  Reply login(const RecordedRequest& request);
  Reply heartbeat(const RecordedRequest& request);
  Reply logout(const RecordedRequest& request);
  Reply status(const RecordedRequest& request);
  Reply models(const RecordedRequest& request);
  Reply gateway_echo(const RecordedRequest& request);
  Reply register_user(const RecordedRequest& request);
  Reply validate_invite(const RecordedRequest& request);
  Reply config(const RecordedRequest& request);

  std::string signing_seed_;
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<std::string, nlohmann::json>> users_;
  std::map<std::string, Session> sessions_;
  std::map<std::string, Scripted> scripts_;
  std::map<std::string, Gate> gates_;
  std::set<std::string> seen_jti_;
  std::set<std::string> invites_;
  std::optional<nlohmann::json> update_section_;
  std::chrono::seconds lease_{300};
  int next_session_ = 1;
  int proofs_accepted_ = 0;
  int proofs_refused_ = 0;
  int logouts_ = 0;
  int heartbeats_ = 0;
  std::optional<std::string> last_public_key_;
  // Last, so that it stops first: requests still queued in it are handled while the members above live.
  TestServer server_;
};

// Reply helpers.
Reply json_reply(int status, const nlohmann::json& body);

}  // namespace calvisk::test
