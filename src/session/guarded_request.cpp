/*
 * Runs each credentialed exchange through guarded(), which checks the session copy before the
 * operation, hands the transport a stop check, and checks again afterwards. A session change
 * becomes a Session error; a transport failure becomes a Transport error with its key= query
 * values redacted. send_with_session_guard opens the stream and wraps it in a SessionResponse, and
 * the chunk, body and JSON readers run every read through the same guard with the response's
 * stored copy. ExchangeDeadline values form a thread-local stack of bindings keyed by task,
 * consulted by the stop check and by the send's transfer deadline. An optional process-wide stage
 * factory is told the status of each successful send.
 */
#include "session/guarded_request.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include "core/json.hpp"
#include "core/text.hpp"
#include "net/url.hpp"
#include "session/session_scope.hpp"
#include "session/session_store.hpp"
#include "session/session_texts.hpp"

namespace calvisk {

// Bindings form a singly linked list through outer, newest first. passed is shared with the owning
// ExchangeDeadline, so passed() reads true after the stop check fires; task and clock are raw
// pointers and must outlive any copy taken by deadline_for.
struct ExchangeDeadline::Binding {
  const TaskContext* task;
  const Clock* clock;
  MonoTime at;
  std::shared_ptr<std::atomic<bool>> passed;
  Binding* outer;
};

namespace {

// The deadlines made on this thread, innermost first.
thread_local ExchangeDeadline::Binding* bound_deadlines = nullptr;

// Returns a copy of the innermost binding for this task, so an exchange keeps its deadline even if
// the ExchangeDeadline is destroyed mid-exchange; the copy's shared_ptr keeps the passed flag
// alive.
std::optional<ExchangeDeadline::Binding> deadline_for(const TaskContext& task) {
  for (const auto* binding = bound_deadlines; binding != nullptr; binding = binding->outer) {
    if (binding->task == &task) return *binding;
  }
  return std::nullopt;
}

// The transfer settings of a send under `task`'s deadline, when the request names none of its own: the
// time left becomes its deadline, so the client's fallback quiet time, which is for transfers with no
// limit, never cuts an exchange that may take longer. The deadline on the context's clock still ends it.
std::optional<HttpOptions> limited_by_bound_deadline(const HttpOptions& options, const TaskContext& task) {
  if (options.deadline) return std::nullopt;
  const auto deadline = deadline_for(task);
  if (!deadline) return std::nullopt;
  HttpOptions limited = options;
  // Example: 2.3 ms left becomes 3 ms by rounding up; a deadline already past gives a negative
  // difference, raised to 1 ms so the client still gets a non-zero limit.
  limited.deadline = std::max(std::chrono::milliseconds{1},
                              std::chrono::ceil<std::chrono::milliseconds>(deadline->at - deadline->clock->monotonic_now()));
  return limited;
}

constexpr std::string_view kRedacted = "<redacted>";
constexpr const char* kDeadlinePassed = "the deadline passed";

// Values of "key" query parameters of `url` (API keys travel there), as written in the address.
std::vector<std::string> query_secrets(const std::string& url) {
  std::vector<std::string> secrets;
  auto parsed = Url::parse(url);
  if (!parsed || !parsed->query()) return secrets;
  std::string_view rest = *parsed->query();
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    // Example: "a=1&key=abc&key=" yields only "abc"; the empty value is skipped so replace_all is
    // never asked to replace an empty string. Values stay as written, so a percent-encoded key is
    // redacted only in its encoded form.
    if (pair.starts_with("key=") && pair.size() > 4) secrets.emplace_back(pair.substr(4));
  }
  return secrets;
}

HttpError redacted(HttpError error, const std::string& url) {
  for (const auto& secret : query_secrets(url)) error.message = replace_all(error.message, secret, kRedacted);
  return error;
}

std::mutex stage_factory_mutex;
std::function<std::unique_ptr<SendStage>()> stage_factory;

// The lock covers the call to the factory too, so a factory being replaced by
// set_send_stage_factory is never run mid-swap; with none installed, sends proceed with no stage.
std::unique_ptr<SendStage> start_send_stage() {
  std::lock_guard lock(stage_factory_mutex);
  return stage_factory ? stage_factory() : nullptr;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static constexpr char hex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += hex[c >> 4];
          out += hex[c & 0xf];
          out += "}";
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Pre-check, the operation raced against the watcher, post-check. The watcher and the deadline are
// this exchange's own: they stop its transfer and nothing else of the task.
template <class T, class Op>
std::expected<T, GuardedRequestError> guarded(SessionStore& store, const SessionState& snapshot,
                                              const std::string& url, Op op) {
  // A session already gone fails here, before op runs, so no bytes reach the network for it.
  if (!check_session_current(store, snapshot)) return std::unexpected(GuardedRequestError::session());
  AmbientTask task;
  TaskContext& ctx = task.context();
  // Looked up once per exchange by the ambient task's context, so only deadlines bound for that
  // task on this thread apply.
  const auto deadline = deadline_for(ctx);
  bool deadline_hit = false;
  // The watcher goes first, so that an invalidated session wins over a deadline passing at once. It
  // reads the caller's snapshot in place: every read of a body makes one, so no copy is taken.
  const CancelCheck stop = [&] {
    if (!check_session_current(store, snapshot) || ctx.stop_requested()) return true;
    if (deadline && deadline->clock->monotonic_now() >= deadline->at) {
      // deadline_hit lets the post-check tell a deadline stop from other cancellations; the shared
      // flag lets the caller's ExchangeDeadline::passed() report it.
      deadline_hit = true;
      deadline->passed->store(true);
      return true;
    }
    return false;
  };
  std::expected<T, HttpError> outcome = op(stop);
  // A session ended while the transfer completed normally still yields a Session error, and this
  // check outranks any transport error.
  if (!check_session_current(store, snapshot)) return std::unexpected(GuardedRequestError::session());
  if (!outcome) {
    HttpError error = std::move(outcome.error());
    // The transport reports a stop as Cancelled; it is relabelled DeadlineExceeded only when the
    // deadline caused it, so a task stop stays Cancelled.
    if (deadline_hit && error.kind == HttpErrorKind::Cancelled) error = {HttpErrorKind::DeadlineExceeded, kDeadlinePassed};
    return std::unexpected(GuardedRequestError::from_transport(redacted(std::move(error), url)));
  }
  return std::move(*outcome);
}

// Bodies larger than this are not parsed for a session-ending code, bounding the extra parse on
// large replies.
constexpr std::size_t kSessionCodeInspectLimit = 65'535;

}  // namespace

std::string GuardedRequestError::display() const {
  switch (kind) {
    case Kind::Transport: return transport.message;
    case Kind::Session: return std::string(kSessionCancelled);
    case Kind::Decode: return decode;
  }
  return {};
}

std::string GuardedRequestError::debug() const {
  switch (kind) {
    case Kind::Transport:
      return "Transport(" + std::string(to_string(transport.kind)) + ": " + transport.message + ")";
    case Kind::Session: return "Session";
    case Kind::Decode: return "Decode(" + debug_quoted(decode) + ")";
  }
  return {};
}

// The new binding's outer points at the previous top before it becomes the top, so deadline_for
// finds the most recently made deadline first.
ExchangeDeadline::ExchangeDeadline(const TaskContext& task, const Clock& clock, MonoTime at)
    : passed_(std::make_shared<std::atomic<bool>>(false)),
      binding_(std::make_unique<Binding>(Binding{&task, &clock, at, passed_, bound_deadlines})) {
  bound_deadlines = binding_.get();
}

ExchangeDeadline::~ExchangeDeadline() {
  // Normally the innermost; unlinking by search keeps a misordered end from dropping another one.
  for (Binding** link = &bound_deadlines; *link != nullptr; link = &(*link)->outer) {
    if (*link == binding_.get()) {
      *link = binding_->outer;
      break;
    }
  }
}

void set_send_stage_factory(std::function<std::unique_ptr<SendStage>()> factory) {
  std::lock_guard lock(stage_factory_mutex);
  stage_factory = std::move(factory);
}

std::expected<SessionResponse, GuardedRequestError> send_with_session_guard(SessionRequest request) {
  // The stage starts before the send so its timing covers the whole open; if the send fails, the
  // stage is dropped without completed().
  auto stage = start_send_stage();
  SessionStore& store = request.store();
  const SessionState& snapshot = request.snapshot();
  std::optional<HttpStream> stream;
  AmbientTask task;
  // Computed once, from the task's innermost deadline at send time; the stream opened with it
  // keeps that limit for its later reads.
  const std::optional<HttpOptions> limited = limited_by_bound_deadline(request.options(), task.context());
  const HttpOptions& options = limited ? *limited : request.options();
  auto sent = guarded<int>(store, snapshot, request.request().url,
                           [&](const CancelCheck& stop) -> std::expected<int, HttpError> {
    // Nothing goes on the network before the pre-check has passed.
    auto opened = request.client().open(request.request(), options, stop);
    if (!opened) return std::unexpected(std::move(opened.error()));
    stream.emplace(std::move(*opened));
    // Only the status leaves the lambda; the stream is moved into the outer optional so it
    // outlives the guard and passes to the response.
    return stream->status();
  });
  if (!sent) return std::unexpected(std::move(sent.error()));
  if (stage) stage->completed(*sent);
  SessionResponse response;
  response.stream_ = std::move(stream);
  response.url_ = request.request().url;
  response.status_ = *sent;
  // The response keeps its own session copy, so every later read is checked against the session
  // the request was authorised with.
  response.snapshot_ = request.snapshot();
  response.store_ = &store;
  return response;
}

std::expected<std::optional<std::string>, GuardedRequestError> read_chunk_with_session_guard(
    SessionResponse& response) {
  std::string piece;
  auto got = read_chunk_with_session_guard(response, piece);
  if (!got) return std::unexpected(std::move(got.error()));
  // The buffer overload's false, meaning end of body, becomes an empty optional here.
  if (!*got) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(piece));
}

std::expected<bool, GuardedRequestError> read_chunk_with_session_guard(SessionResponse& response,
                                                                       std::string& buffer) {
  // Once the end has been seen, later calls return false at once without touching the stream or
  // checking the session.
  if (response.ended_) return false;
  auto got = guarded<bool>(*response.store_, response.snapshot_, response.url_,
                           [&](const CancelCheck& stop) { return response.stream_->read_chunk_into(buffer, stop); });
  // Only a successful end-of-body result sets ended_; an error leaves it clear.
  if (got && !*got) response.ended_ = true;
  return got;
}

std::expected<std::string, GuardedRequestError> read_body_with_session_guard(SessionResponse response,
                                                                           std::optional<std::size_t> max_bytes) {
  auto body = guarded<std::string>(*response.store_, response.snapshot_, response.url_,
                                   [&](const CancelCheck& stop) { return response.stream_->read_all(stop, max_bytes); });
  if (!body) return body;
  if (body->size() <= kSessionCodeInspectLimit) {
    // A parse failure here is ignored; only read_text_with_session_guard reports bad JSON, as a
    // Decode error.
    if (auto parsed = json_parse(*body); parsed && is_session_ending_error(*parsed)) {
      end_session(*response.store_, response.snapshot_, true);
    }
  }
  return body;
}

std::expected<nlohmann::json, GuardedRequestError> read_text_with_session_guard(SessionResponse response,
                                                                              std::optional<std::size_t> max_bytes) {
  auto body = read_body_with_session_guard(std::move(response), max_bytes);
  if (!body) return std::unexpected(std::move(body.error()));
  auto parsed = json_parse(*body);
  // Reached only after the body read passed every session check; a syntax error carries the
  // reader's message as the Decode text.
  if (!parsed) return std::unexpected(GuardedRequestError::from_decode(std::move(parsed.error())));
  return std::move(*parsed);
}

}  // namespace calvisk
