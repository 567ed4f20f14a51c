/*
 * Implements the loopback account service by routing each client path on the embedded TestServer,
 * most of them through a wrapper that runs the path's gate first, then any scripted reply, and
 * only then the real handler. Sign-in stores a Session under "sess-N" with the caller's public key
 * PEM and a freshly minted EdDSA token. Heartbeat rotates that token but keeps the replaced one
 * until its lease ends, and logout only flags the session inactive. Guarded handlers call
 * check_credentials, which matches the bearer token against sessions_ and then verifies the DPoP
 * proof. Mutable state sits behind mutex_.
 */
#include "support/account_service.hpp"

#include <ctime>
#include <utility>

#include "core/base64.hpp"
#include "core/ed25519.hpp"
#include "core/json.hpp"
#include "core/random.hpp"

namespace calvisk::test {

namespace {

// The audience the client expects in session tokens.
constexpr std::string_view kAudience = "brimova-gateway-api";
// A proof's iat may differ from the service clock by up to this many seconds in either direction.
constexpr std::int64_t kProofWindowSeconds = 60;

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Formats Unix seconds as UTC with a trailing "Z", for example 0 becomes "1970-01-01T00:00:00Z";
// the result is 20 characters, so the 32-byte buffer holds it.
std::string rfc3339(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// Splits on every dot and keeps empty pieces: "a.b.c" gives three parts, "a..b" gives
// {"a","","b"}, and a string with no dot gives a single part, so a proof with a missing or extra
// section fails the three-part check.
std::vector<std::string> split_dots(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) return parts;
    start = dot + 1;
  }
}

// Joins every line that is not an armor line starting with "-----", base64-decodes the result, and
// accepts only a DER body of exactly 44 bytes, returning its last 32 bytes (from offset 12) as the
// raw key for ed25519_verify; any other shape yields nullopt, which makes the proof invalid.
std::optional<std::string> public_key_from_pem(const std::string& pem) {
  std::string body;
  std::size_t pos = 0;
  while (pos < pem.size()) {
    std::size_t end = pem.find('\n', pos);
    std::string line = pem.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (!line.starts_with("-----")) body += line;
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  auto der = base64_decode(body);
  if (!der || der->size() != 44) return std::nullopt;
  return der->substr(12);
}

// Refusals built here carry a machine "code" field; the login and invite failures below build
// their bodies directly and have none.
Reply refuse(int status, std::string code, std::string message) {
  return json_reply(status, {{"success", false}, {"code", std::move(code)}, {"message", std::move(message)}});
}

}  // namespace

Reply json_reply(int status, const nlohmann::json& body) {
  return Reply{.status = status, .body = json_compact(body), .content_type = "application/json"};
}

AccountService::AccountService() {
  auto seed = random_bytes(32);
  signing_seed_ = seed ? *seed : std::string(32, '\x07');
  // Wraps a member handler so that, in order, the path's gate may answer or block, then a scripted
  // reply is consumed, then the handler runs; because a gate's reply returns first, it leaves the
  // script's remaining count untouched.
  auto bind = [this](Reply (AccountService::*handler)(const RecordedRequest&), std::string path) {
    return [this, handler, path](const RecordedRequest& request) {
      // gate_of copies the Gate under the lock and returns it, so the gate runs with mutex_
      // released and a blocking gate stalls only its own request, not setters or other routes.
      if (auto wait = gate_of(path)) {
        if (auto answer = wait(request)) return *answer;
      }
      if (auto scripted = take_script(path)) return *scripted;
      return (this->*handler)(request);
    };
  };
  // This route is not wrapped by bind, so it consults scripts but never a gate, and it needs no
  // credentials.
  server_.route("GET", "/api/client/public-ip", [this](const RecordedRequest&) {
    if (auto scripted = take_script("/api/client/public-ip")) return *scripted;
    return json_reply(200, {{"success", true}, {"data", {{"ip", " 203.0.113.7 "}}}});
  });
  server_.route("POST", "/api/client/login", bind(&AccountService::login, "/api/client/login"));
  server_.route("POST", "/api/client/sessions/heartbeat",
                bind(&AccountService::heartbeat, "/api/client/sessions/heartbeat"));
  server_.route("POST", "/api/client/sessions/logout", bind(&AccountService::logout, "/api/client/sessions/logout"));
  server_.route("GET", "/api/client/status", bind(&AccountService::status, "/api/client/status"));
  server_.route("GET", "/api/client/models", bind(&AccountService::models, "/api/client/models"));
  server_.route("*", "/gateway/newapi/echo", bind(&AccountService::gateway_echo, "/gateway/newapi/echo"));
  server_.route("POST", "/api/client/register", bind(&AccountService::register_user, "/api/client/register"));
  server_.route("POST", "/api/client/invitations/validate",
                bind(&AccountService::validate_invite, "/api/client/invitations/validate"));
  server_.route("GET", "/api/client/config", bind(&AccountService::config, "/api/client/config"));
}

AccountService::~AccountService() = default;

// Adding a name that already exists replaces its password and id.
void AccountService::add_user(std::string username, std::string password, nlohmann::json id) {
  std::lock_guard lock(mutex_);
  users_[std::move(username)] = {std::move(password), std::move(id)};
}

void AccountService::set_lease(std::chrono::seconds lease) {
  std::lock_guard lock(mutex_);
  lease_ = lease;
}

// Replaces any earlier script for the same path, including its remaining count.
void AccountService::script(std::string path, Reply reply, int times) {
  std::lock_guard lock(mutex_);
  scripts_[std::move(path)] = Scripted{std::move(reply), times};
}

void AccountService::gate(std::string path, Gate wait) {
  std::lock_guard lock(mutex_);
  gates_[std::move(path)] = std::move(wait);
}

// An empty Gate means "no gate", so the caller's if test skips it.
AccountService::Gate AccountService::gate_of(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = gates_.find(path);
  return it == gates_.end() ? nullptr : it->second;
}

void AccountService::set_update_section(std::optional<nlohmann::json> update) {
  std::lock_guard lock(mutex_);
  update_section_ = std::move(update);
}

void AccountService::add_invite(std::string code) {
  std::lock_guard lock(mutex_);
  invites_.insert(std::move(code));
}

// Claims use the real clock: exp is now plus the lifetime, so the default of 300 gives a token
// valid for five minutes from minting. It reads no locked state, only signing_seed_, which is set
// once in the constructor.
std::string AccountService::mint_token(const std::string& session_id, const std::string& user_id,
                                       std::int64_t lifetime_seconds) const {
  std::int64_t now = unix_now();
  nlohmann::json header{{"alg", "EdDSA"}, {"typ", "JWT"}};
  // Nine random bytes encode to a 12-character unpadded base64url jti; if randomness fails, the
  // jti is empty.
  auto nonce = random_bytes(9);
  nlohmann::json claims{{"aud", kAudience},       {"exp", now + lifetime_seconds},
                        {"iat", now},             {"jti", base64url_encode_unpadded(nonce ? *nonce : "")},
                        {"sid", session_id},      {"sub", user_id}};
  std::string input = base64url_encode_unpadded(json_compact(header)) + "." +
                      base64url_encode_unpadded(json_compact(claims));
  auto key = Ed25519Key::from_seed(signing_seed_);
  return input + "." + base64url_encode_unpadded(key->sign(input));
}

// A count of zero or less is treated as no script. Example with times = 2: the first two requests
// get copies of the reply, the entry is erased on the second, and the third request falls through
// to normal handling.
std::optional<Reply> AccountService::take_script(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = scripts_.find(path);
  if (it == scripts_.end() || it->second.times <= 0) return std::nullopt;
  Reply reply = it->second.reply;
  if (--it->second.times == 0) scripts_.erase(it);
  return reply;
}

// Takes mutex_ itself, so handlers must call it before locking. Both a missing session and a bad
// proof bump proofs_refused_, but they carry different codes.
std::optional<Reply> AccountService::check_credentials(const RecordedRequest& request, std::string* session_id) {
  std::lock_guard lock(mutex_);
  auto authorization = request.header("Authorization");
  const Session* session = nullptr;
  std::string found_id;
  if (authorization && authorization->starts_with("Bearer ")) {
    std::string token = authorization->substr(7);
    // Scans every session; a token matches if it is the current one or the previous one while
    // previous_until is still in the future, and only active sessions count, so a logged-out
    // session's tokens get SESSION_REVOKED.
    for (const auto& [id, candidate] : sessions_) {
      bool previous = candidate.previous_until > unix_now() && candidate.previous_token == token;
      if (candidate.active && (candidate.token == token || previous)) {
        session = &candidate;
        found_id = id;
      }
    }
  }
  if (session == nullptr) {
    ++proofs_refused_;
    return refuse(401, "SESSION_REVOKED", "会话不存在");
  }
  auto proof = request.header("DPoP");
  auto invalid = [&] {
    ++proofs_refused_;
    return refuse(401, "SESSION_PROOF_INVALID", "请求证明无效");
  };
  if (!proof) return invalid();
  auto parts = split_dots(*proof);
  if (parts.size() != 3) return invalid();
  auto header_bytes = base64url_decode_unpadded(parts[0]);
  auto claims_bytes = base64url_decode_unpadded(parts[1]);
  auto signature = base64url_decode_unpadded(parts[2]);
  if (!header_bytes || !claims_bytes || !signature) return invalid();
  auto header = json_parse(*header_bytes);
  auto claims = json_parse(*claims_bytes);
  // The decoded header must equal exactly {"alg":"EdDSA","typ":"dpop+jwt"}, so any extra or
  // differently typed member is refused.
  if (!header || !claims || *header != nlohmann::json{{"alg", "EdDSA"}, {"typ", "dpop+jwt"}}) return invalid();
  // Exactly four claims are allowed; together with the htm, htu, iat and jti checks below, this
  // admits no other member.
  if (!claims->is_object() || claims->size() != 4) return invalid();
  // htu is compared with request.path alone, so a proof naming the query string or a full URL does
  // not match.
  if (claims->value("htm", "") != request.method || claims->value("htu", "") != request.path) return invalid();
  if (!(*claims)["iat"].is_number_integer()) return invalid();
  std::int64_t iat = (*claims)["iat"].get<std::int64_t>();
  // With the clock at 1000, iat 940 through 1060 passes and 939 or 1061 is refused.
  if (std::llabs(iat - unix_now()) > kProofWindowSeconds) return invalid();
  std::string jti = claims->value("jti", "");
  // The jti must be exactly 22 characters and not seen before by any session.
  if (jti.size() != 22 || seen_jti_.contains(jti)) return invalid();
  auto public_key = public_key_from_pem(session->public_key_pem);
  if (!public_key || !ed25519_verify(*public_key, parts[0] + "." + parts[1], *signature)) return invalid();
  // The jti is remembered only after the signature verifies, so a refused proof does not use up
  // its jti, while an accepted one can never be replayed.
  seen_jti_.insert(jti);
  ++proofs_accepted_;
  if (session_id) *session_id = found_id;
  return std::nullopt;
}

// Reads lease_ without locking; it is called only from login and heartbeat while they hold mutex_.
// The minted token and leaseExpiresAt share the same lease length.
nlohmann::json AccountService::lease_fields(const std::string& session_id, const std::string& user_id,
                                            std::string& token_out) {
  std::int64_t now = unix_now();
  token_out = mint_token(session_id, user_id, lease_.count());
  return {{"serverTime", rfc3339(now)}, {"leaseExpiresAt", rfc3339(now + lease_.count())}, {"accessToken", token_out}};
}

// The body is parsed before locking, and a malformed body gets a coded 400, while wrong
// credentials get a 400 without a code.
Reply AccountService::login(const RecordedRequest& request) {
  auto body = json_parse(request.body);
  if (!body || !body->is_object()) return refuse(400, "BAD_REQUEST", "请求格式错误");
  std::lock_guard lock(mutex_);
  auto user = users_.find(body->value("username", ""));
  if (user == users_.end() || user->second.first != body->value("password", "")) {
    return json_reply(400, {{"success", false}, {"message", "用户名或密码错误"}});
  }
  const nlohmann::json& id = user->second.second;
  // A string id is used as is; any other JSON id is compacted, so the number 42 also gives the
  // subject "42".
  std::string user_id = id.is_string() ? id.get<std::string>() : json_compact(id);
  // Session ids count up from "sess-1" across all users and are never reused.
  std::string session_id = "sess-" + std::to_string(next_session_++);
  last_public_key_ = body->value("installationPublicKey", "");
  std::string token;
  nlohmann::json session = lease_fields(session_id, user_id, token);
  // The session keeps the public key from this sign-in, and token_until starts at now plus the
  // lease.
  sessions_[session_id] = Session{user_id, token, *last_public_key_, true, unix_now() + lease_.count()};
  session["id"] = session_id;
  session["gatewayBaseUrl"] = server_.url("/gateway/newapi");
  session["onlineDevices"] = 1;
  session["maxConcurrentDevices"] = 3;
  session["heartbeatIntervalSeconds"] = 60;
  session["offlineAfterSeconds"] = 180;
  return json_reply(200, {{"success", true},
                          {"data", {{"session", session}, {"user", {{"id", id}, {"username", user->first}}}}}});
}

Reply AccountService::heartbeat(const RecordedRequest& request) {
  std::string session_id;
  // check_credentials must run before the lock below, since it locks mutex_ itself and the mutex
  // is not recursive.
  if (auto refused = check_credentials(request, &session_id)) return *refused;
  auto body = json_parse(request.body);
  std::lock_guard lock(mutex_);
  // Counted before the sessionId check, so mismatched heartbeats are counted too.
  ++heartbeats_;
  if (!body || !body->is_object() || body->value("sessionId", "") != session_id) {
    return json_reply(400, {{"success", false}, {"message", "会话不匹配"}});
  }
  Session& session = sessions_[session_id];
  std::string token;
  nlohmann::json data = lease_fields(session_id, session.user_id, token);
  // The replaced token stays acceptable until its own lease end. With a lease of 300, a login at
  // 1000 and a heartbeat at 1100, the old token lasts to 1300 and the new lease runs to 1400.
  session.previous_token = std::exchange(session.token, token);
  session.previous_until = std::exchange(session.token_until, unix_now() + lease_.count());
  data["sessionId"] = session_id;
  data["onlineDevices"] = 1;
  data["maxConcurrentDevices"] = 3;
  return json_reply(200, {{"success", true}, {"data", data}});
}

Reply AccountService::logout(const RecordedRequest& request) {
  std::string session_id;
  if (auto refused = check_credentials(request, &session_id)) return *refused;
  std::lock_guard lock(mutex_);
  ++logouts_;
  // Sessions are never erased, so session_active reports false and current_token still returns the
  // last token.
  sessions_[session_id].active = false;
  return json_reply(200, {{"success", true}});
}

Reply AccountService::status(const RecordedRequest& request) {
  if (auto refused = check_credentials(request, nullptr)) return *refused;
  return json_reply(200, {{"success", true}, {"data", {{"balance", 42.5}, {"query", request.query}}}});
}

Reply AccountService::models(const RecordedRequest& request) {
  if (auto refused = check_credentials(request, nullptr)) return *refused;
  return json_reply(200, {{"success", true}, {"data", {{"models", {"gpt-image-1"}}, {"query", request.query}}}});
}

// Accepts any method (route "*") and echoes the method and raw body once bearer and proof pass.
Reply AccountService::gateway_echo(const RecordedRequest& request) {
  if (auto refused = check_credentials(request, nullptr)) return *refused;
  return json_reply(200, {{"success", true}, {"data", {{"method", request.method}, {"body", request.body}}}});
}

// Checks only the invite; it neither consumes the code nor adds a user who could sign in.
Reply AccountService::register_user(const RecordedRequest& request) {
  auto body = json_parse(request.body);
  std::lock_guard lock(mutex_);
  if (!body || !body->is_object() || !invites_.contains(body->value("inviteCode", ""))) {
    return json_reply(400, {{"success", false}, {"message", "邀请码无效"}});
  }
  return json_reply(200, {{"success", true}, {"data", {{"username", body->value("username", "")}}}});
}

Reply AccountService::validate_invite(const RecordedRequest& request) {
  auto body = json_parse(request.body);
  std::lock_guard lock(mutex_);
  if (!body || !body->is_object() || !invites_.contains(body->value("inviteCode", ""))) {
    return json_reply(400, {{"success", false}, {"message", "邀请码无效"}});
  }
  return json_reply(200, {{"success", true}, {"data", {{"valid", true}}}});
}

// Needs no credentials; the "update" member appears only while set_update_section holds a value.
Reply AccountService::config(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  nlohmann::json config{{"query", request.query}};
  if (update_section_) config["update"] = *update_section_;
  return json_reply(200, {{"success", true}, {"data", {{"config", config}}}});
}

int AccountService::proofs_accepted() const {
  std::lock_guard lock(mutex_);
  return proofs_accepted_;
}
int AccountService::proofs_refused() const {
  std::lock_guard lock(mutex_);
  return proofs_refused_;
}
int AccountService::logouts() const {
  std::lock_guard lock(mutex_);
  return logouts_;
}
int AccountService::heartbeats() const {
  std::lock_guard lock(mutex_);
  return heartbeats_;
}
std::optional<std::string> AccountService::last_public_key() const {
  std::lock_guard lock(mutex_);
  return last_public_key_;
}
// Returns an empty string for an unknown session id.
std::string AccountService::current_token(const std::string& session_id) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  return it == sessions_.end() ? std::string{} : it->second.token;
}
bool AccountService::session_active(const std::string& session_id) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  return it != sessions_.end() && it->second.active;
}
// Keeps only requests whose path equals the given one exactly; the query is not part of the match.
std::vector<RecordedRequest> AccountService::requests(std::string_view path) const {
  std::vector<RecordedRequest> out;
  for (auto& request : const_cast<TestServer&>(server_).requests()) {
    if (request.path == path) out.push_back(std::move(request));
  }
  return out;
}

}  // namespace calvisk::test
