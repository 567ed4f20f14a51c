#include "session/guarded_request.hpp"

#include <mutex>

#include "core/json.hpp"
#include "session/session_scope.hpp"
#include "session/session_store.hpp"
#include "session/session_texts.hpp"

namespace calvisk {

namespace {

std::mutex stage_factory_mutex;
std::function<std::unique_ptr<SendStage>()> stage_factory;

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

// Pre-check, the operation raced against the watcher, post-check.
template <class T, class Op>
std::expected<T, GuardedRequestError> guarded(SessionStore& store, const SessionState& snapshot, Op op) {
  if (!check_session_current(store, snapshot)) return std::unexpected(GuardedRequestError::session());
  AmbientTask task;
  std::expected<T, HttpError> outcome;
  {
    auto watch = task.context().push_stop(session_watcher(store, snapshot));
    outcome = op(task.context());
  }
  if (!check_session_current(store, snapshot)) return std::unexpected(GuardedRequestError::session());
  if (!outcome) return std::unexpected(GuardedRequestError::from_transport(std::move(outcome.error())));
  return std::move(*outcome);
}

constexpr std::size_t kSessionCodeInspectLimit = 65'535;

// The transfer polls the task's whole stop condition, the guard's watcher included.
CancelCheck stop_check(TaskContext& ctx) {
  return [&ctx] { return ctx.stop_requested(); };
}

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

void set_send_stage_factory(std::function<std::unique_ptr<SendStage>()> factory) {
  std::lock_guard lock(stage_factory_mutex);
  stage_factory = std::move(factory);
}

std::expected<SessionResponse, GuardedRequestError> send_with_session_guard(SessionRequest request) {
  auto stage = start_send_stage();
  SessionStore& store = request.store();
  const SessionState& snapshot = request.snapshot();
  std::optional<HttpStream> stream;
  auto sent = guarded<int>(store, snapshot, [&](TaskContext& ctx) -> std::expected<int, HttpError> {
    // Nothing goes on the network before the pre-check has passed.
    auto opened = request.client().open(request.request(), request.options(), stop_check(ctx));
    if (!opened) return std::unexpected(std::move(opened.error()));
    stream.emplace(std::move(*opened));
    return stream->status();
  });
  if (!sent) return std::unexpected(std::move(sent.error()));
  if (stage) stage->completed(*sent);
  SessionResponse response;
  response.stream_ = std::move(stream);
  response.status_ = *sent;
  response.snapshot_ = request.snapshot();
  response.store_ = &store;
  return response;
}

std::expected<std::optional<std::string>, GuardedRequestError> read_chunk_with_session_guard(
    SessionResponse& response) {
  using Chunk = std::optional<std::string>;
  if (response.ended_) return Chunk{};
  auto chunk = guarded<Chunk>(*response.store_, response.snapshot_,
                              [&](TaskContext& ctx) { return response.stream_->read_chunk(stop_check(ctx)); });
  if (chunk && !*chunk) response.ended_ = true;
  return chunk;
}

std::expected<std::string, GuardedRequestError> read_body_with_session_guard(SessionResponse response,
                                                                           std::optional<std::size_t> max_bytes) {
  auto body = guarded<std::string>(*response.store_, response.snapshot_, [&](TaskContext& ctx) {
    return response.stream_->read_all(stop_check(ctx), max_bytes);
  });
  if (!body) return body;
  if (body->size() <= kSessionCodeInspectLimit) {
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
  if (!parsed) return std::unexpected(GuardedRequestError::from_decode(std::move(parsed.error())));
  return std::move(*parsed);
}

}  // namespace calvisk
