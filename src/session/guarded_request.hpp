#pragma once
// One credentialed exchange, watched: a session check before, a race against the session watcher
// during, and a check after the send and after every read. An exchange whose session is gone is
// abandoned (its connection closed) and reported as a Session error.
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "session/credential_gate.hpp"
#include "session/session_clock.hpp"

namespace calvisk {

class TaskContext;

// A deadline for the guarded send or read that `task` starts on this thread while this value lives.
// It belongs to that exchange alone: the task's other exchanges (on other threads of the same task, or
// after this value is gone), its sleeps and its stop condition are untouched. An exchange stopped by it
// fails as Transport with the kind DeadlineExceeded, and passed() says so. Values nest; the innermost
// one of the task counts. A send under it whose transfer settings name no deadline hands the client the
// time left as one, so the client's fallback quiet time never ends the exchange before this deadline; the
// response keeps that deadline for its reads, after this value is gone too.
class ExchangeDeadline {
 public:
  ExchangeDeadline(const TaskContext& task, const Clock& clock, MonoTime at);
  ExchangeDeadline(const ExchangeDeadline&) = delete;
  ExchangeDeadline& operator=(const ExchangeDeadline&) = delete;
  ~ExchangeDeadline();

  bool passed() const { return passed_->load(); }

  struct Binding;  // what an exchange takes along; public only so that the guard can name it

 private:
  std::shared_ptr<std::atomic<bool>> passed_;
  std::unique_ptr<Binding> binding_;
};

// Transport messages never quote a secret of the request's address (the value of a "key" query
// parameter): the guard redacts them where they are made.
struct GuardedRequestError {
  enum class Kind { Transport, Session, Decode };
  Kind kind = Kind::Session;
  HttpError transport;  // Transport only
  std::string decode;   // Decode only: the JSON reader's message

  static GuardedRequestError session() { return {}; }
  static GuardedRequestError from_transport(HttpError error) { return {Kind::Transport, std::move(error), {}}; }
  static GuardedRequestError from_decode(std::string message) { return {Kind::Decode, {}, std::move(message)}; }

  // What users read: the client's message, "SESSION_CANCELLED", or the reader's message.
  std::string display() const;
  // Diagnostic form: Transport(<kind>: <message>), Session, Decode("<escaped message>").
  std::string debug() const;
};

// A response whose body is still to be read, with the session copy its request was authorised with.
class SessionResponse {
 public:
  int status() const { return status_; }
  const HttpHeaders& headers() const { return stream_->headers(); }
  HttpProtocol protocol() const { return stream_->protocol(); }
  const SessionState& snapshot() const { return snapshot_; }

 private:
  friend std::expected<SessionResponse, GuardedRequestError> send_with_session_guard(SessionRequest);
  friend std::expected<std::optional<std::string>, GuardedRequestError> read_chunk_with_session_guard(
      SessionResponse&);
  friend std::expected<bool, GuardedRequestError> read_chunk_with_session_guard(SessionResponse&, std::string&);
  friend std::expected<std::string, GuardedRequestError> read_body_with_session_guard(SessionResponse,
                                                                                    std::optional<std::size_t>);
  SessionResponse() = default;

  std::optional<HttpStream> stream_;
  std::string url_;  // the request's address, whose secrets never reach an error text
  int status_ = 0;
  SessionState snapshot_;
  SessionStore* store_ = nullptr;
  bool ended_ = false;
};

// The timing of the "model_response" stage belongs to the image generation layer; it installs a factory
// here once. A stage that is dropped without completed() was interrupted.
class SendStage {
 public:
  virtual ~SendStage() = default;
  virtual void completed(int status) = 0;
};
void set_send_stage_factory(std::function<std::unique_ptr<SendStage>()> factory);

std::expected<SessionResponse, GuardedRequestError> send_with_session_guard(SessionRequest request);

// The whole body. A body of at most 65,535 bytes that carries a session-ending code ends the session
// (with the "expired" event) and is still returned. Beyond `max_bytes` the read fails as TooLarge.
std::expected<std::string, GuardedRequestError> read_body_with_session_guard(
    SessionResponse response, std::optional<std::size_t> max_bytes = std::nullopt);

// The whole body as one JSON value.
std::expected<nlohmann::json, GuardedRequestError> read_text_with_session_guard(
    SessionResponse response, std::optional<std::size_t> max_bytes = std::nullopt);

// The next piece of the body; nothing at its end and on every later call.
std::expected<std::optional<std::string>, GuardedRequestError> read_chunk_with_session_guard(
    SessionResponse& response);
// The same into `buffer` (true with a piece, false at the end), whose memory serves later pieces: a
// reader that keeps one buffer across a long body allocates nothing per piece.
std::expected<bool, GuardedRequestError> read_chunk_with_session_guard(SessionResponse& response,
                                                                       std::string& buffer);

}  // namespace calvisk
