/*
 * Sends the modeling assistant's chat to the gateway recorded in the current session and turns
 * each outcome into a JSON reply or a one-line error. forward_zendur_chat checks the session's
 * gateway address and the body's "model" and "messages", then hands over to
 * request_modeling_chat_completion. That function opens a trace folder, dumps the redacted
 * request, sends with the session's authorization, then dumps the response headers, the body and a
 * summary. Every error raised after the trace starts ends with the trace id and log folder, so the
 * user can find the dumps.
 */
#include "modeling/modeling_chat.hpp"

#include <optional>

#include "core/json.hpp"
#include "gateway/generation_response.hpp"
#include "gateway/http_status_text.hpp"
#include "gateway/provider_reply_helpers.hpp"
#include "modeling/chat_trace.hpp"
#include "modeling/name_text.hpp"
#include "modeling/project_location.hpp"
#include "net/url.hpp"
#include "session/credential_gate.hpp"
#include "session/guarded_request.hpp"
#include "session/session_scope.hpp"
#include "session/session_store.hpp"

namespace calvisk {

namespace {

using nlohmann::json;
using Steady = std::chrono::steady_clock;

constexpr std::string_view kAddressInvalidPrefix = "NewAPI 地址无效: ";
constexpr std::string_view kSchemeRefused = "NewAPI 地址只允许 http/https";
constexpr std::string_view kEndpointInvalidPrefix = "NewAPI地址无效: ";
constexpr std::string_view kSendFailedPrefix = "NewAPI HTTP/2请求失败：";
constexpr std::string_view kReadFailedPrefix = "NewAPI HTTP/2响应读取失败：";
constexpr std::string_view kRequestFailedFallbackPrefix = "NewAPI请求失败: ";
// Separates the human-readable message from the diagnostic fields that follow it in every error
// text.
constexpr std::string_view kFullWidthSemicolon = "；";

// Written both into summary.json and into the error text, so several flags can be true at once.
struct SendFlags {
  bool timeout = false;
  bool connect = false;
  bool request = false;
  bool body = false;
};

// How the HTTP client classes a failed send; all false for a session or decode failure.
SendFlags send_flags(const GuardedRequestError& error) {
  SendFlags flags;
  // Only transport failures carry flags; session and decode failures keep all four false.
  if (error.kind != GuardedRequestError::Kind::Transport) return flags;
  switch (error.transport.kind) {
    case HttpErrorKind::Connect:
    case HttpErrorKind::Tls: flags.connect = true; break;
    // A connect timeout counts as both a timeout and a connect failure, so two flags are set.
    case HttpErrorKind::ConnectTimeout: flags.timeout = flags.connect = true; break;
    case HttpErrorKind::HeadersTimeout:
    case HttpErrorKind::DeadlineExceeded:
    case HttpErrorKind::Stalled: flags.timeout = flags.request = true; break;
    case HttpErrorKind::TooLarge: flags.body = true; break;
    case HttpErrorKind::RedirectRefused:
    case HttpErrorKind::TooManyRedirects:
    case HttpErrorKind::Other: flags.request = true; break;
    // Cancelled and aborted sends set no flag, exactly like non-transport failures.
    case HttpErrorKind::Cancelled:
    case HttpErrorKind::Aborted: break;
  }
  return flags;
}

std::string_view version_text(HttpProtocol protocol) {
  switch (protocol) {
    case HttpProtocol::Http1_0: return "HTTP/1.0";
    case HttpProtocol::Http1_1: return "HTTP/1.1";
    case HttpProtocol::Http2: return "HTTP/2.0";
    case HttpProtocol::Http3: return "HTTP/3.0";
    case HttpProtocol::Unknown: break;
  }
  // Unknown and any unlisted protocol are reported as "HTTP/0.9".
  return "HTTP/0.9";
}

std::string flag(bool value) { return value ? "true" : "false"; }

// Appended to errors so the message points at the folder that holds this call's dumps.
std::string trace_tail(const ChatTrace& trace) {
  return "traceId=" + trace.id + " logs=" + path_text(trace.folder);
}

// The gateway token and user id are refused if they contain CR or LF, before any URL or trace is
// made.
bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

HttpOptions modeling_chat_http_options(const ChatLimits& limits) {
  HttpOptions options;
  options.version = HttpVersion::Http2;
  options.connect_timeout = limits.connect;
  options.deadline = limits.total;
  options.keep_alive = TcpKeepAlive{};
  return options;
}

std::expected<json, std::string> forward_zendur_chat(const ChatContext& context, json body) {
  auto gateway = current_gateway_session(context.store);
  if (!gateway) return std::unexpected(std::move(gateway.error()));
  auto address = Url::parse(gateway->gateway_base_url);
  if (!address) return std::unexpected(std::string(kAddressInvalidPrefix) + address.error());
  if (address->scheme() != "http" && address->scheme() != "https") return std::unexpected(std::string(kSchemeRefused));

  // A body that is not an object, null for example, is reported as a missing model. A model made
  // only of whitespace is also refused.
  const auto model = body.is_object() ? body.find("model") : body.end();
  if (model == body.end() || !model->is_string() || trimmed(model->get_ref<const std::string&>()).empty()) {
    return std::unexpected(std::string(kChatModelMissing));
  }
  const auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array() || messages->empty()) {
    return std::unexpected(std::string(kChatMessagesMissing));
  }
  return request_modeling_chat_completion(context, *gateway, std::move(body));
}

std::expected<json, std::string> request_modeling_chat_completion(const ChatContext& context,
                                                                  const GatewaySession& gateway, json body) {
  if (has_line_break(gateway.access_token) || has_line_break(gateway.user_id)) {
    return std::unexpected(std::string(kChatCredentialNewline));
  }
  // Forced whatever the caller sent, so the reply is always read as one JSON document.
  body["stream"] = false;

  std::string base = gateway.gateway_base_url;
  while (base.ends_with('/')) base.pop_back();
  auto endpoint = Url::parse(base + std::string(kChatEndpoint));
  if (!endpoint) return std::unexpected(std::string(kEndpointInvalidPrefix) + endpoint.error());
  // Measured here because the body is moved into the request below. This compact size is the
  // "bodyBytes" reported in dumps and errors.
  const std::size_t body_bytes = json_compact(body).size();

  // A failure to create the trace stops the call before any network traffic happens.
  auto trace = start_chat_trace(context.folders, context.store.clock().system_now());
  if (!trace) return std::unexpected(std::move(trace.error()));
  {
    // Only the copy is redacted for the dump; the body that is sent keeps its content.
    json dumped = body;
    redact_debug_json(dumped);
    write_chat_dump(*trace, "request-redacted.json",
                    json{{"traceId", trace->id},
                         {"transport", kChatTransportLabel},
                         {"endpoint", kChatEndpoint},
                         {"bodyBytes", body_bytes},
                         {"request", std::move(dumped)}});
  }

  const HttpOptions options = modeling_chat_http_options(context.limits);
  const HttpClient client;
  // The steady clock is used so that elapsed times are not affected by wall-clock changes.
  const auto started = Steady::now();
  auto elapsed_ms = [&] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - started).count());
  };

  HttpRequest request{"POST",
                      endpoint->href(),
                      {{"X-Zendur-Trace-Id", trace->id}, {"accept", "application/json"}, {"accept-encoding", "identity"}},
                      JsonBody{std::move(body)}};
  auto authorized = authorize_session_request(context.store, client, std::move(request), options);
  // An authorization error is returned as is: it has no trace tail and no summary.json is written.
  if (!authorized) return std::unexpected(std::move(authorized.error()));

  auto sent = send_with_session_guard(std::move(*authorized));
  if (!sent) {
    // Elapsed time is measured once, so the dump and the error text report the same number.
    const std::uint64_t elapsed = elapsed_ms();
    const SendFlags flags = send_flags(sent.error());
    const std::string detail = sent.error().debug();
    write_chat_dump(*trace, "summary.json",
                    json{{"traceId", trace->id},
                         {"transport", kChatTransportLabel},
                         {"elapsedMs", elapsed},
                         {"bodyBytes", body_bytes},
                         {"timeout", flags.timeout},
                         {"connect", flags.connect},
                         {"request", flags.request},
                         {"body", flags.body},
                         {"detail", detail}});
    return std::unexpected(std::string(kSendFailedPrefix) + "bodyBytes=" + std::to_string(body_bytes) +
                           " elapsedMs=" + std::to_string(elapsed) + " timeout=" + flag(flags.timeout) +
                           " connect=" + flag(flags.connect) + " request=" + flag(flags.request) +
                           " body=" + flag(flags.body) + " detail=" + detail + std::string(kFullWidthSemicolon) +
                           trace_tail(*trace));
  }

  const auto status = static_cast<std::uint16_t>(sent->status());
  const std::string version(version_text(sent->protocol()));
  const json header_summary = summarize_response_headers(sent->headers().entries());
  // The headers are dumped before the body is read, so they survive a failed read.
  write_chat_dump(*trace, "response-headers.json", header_summary);

  // The read stops at kReceiveSizeLimit. A failed read returns the status and version it saw but
  // writes no summary.json.
  auto bytes = read_body_with_session_guard(std::move(*sent), kReceiveSizeLimit);
  if (!bytes) {
    return std::unexpected(std::string(kReadFailedPrefix) + "status=" + http_status_text(status) +
                           " version=" + version + " elapsedMs=" + std::to_string(elapsed_ms()) +
                           " error=" + bytes.error().display() + std::string(kFullWidthSemicolon) +
                           trace_tail(*trace));
  }
  // Measured after the whole body has arrived, so this covers the complete exchange.
  const std::uint64_t elapsed = elapsed_ms();
  write_chat_dump_bytes(*trace, "response-body.txt", *bytes);

  auto reply = describe_provider_http_error(kChatEndpoint, status, header_summary, *bytes);
  // When the answer cannot be described, its error gets the version, elapsed time and trace
  // appended.
  if (!reply) {
    return std::unexpected(reply.error() + std::string(kFullWidthSemicolon) + "version=" + version +
                           " elapsedMs=" + std::to_string(elapsed) + " " + trace_tail(*trace));
  }
  // Written for every answer that was read, including non-2xx ones, before success is judged.
  write_chat_dump(*trace, "summary.json",
                  json{{"traceId", trace->id},
                       {"transport", kChatTransportLabel},
                       {"httpVersion", version},
                       {"status", status},
                       {"elapsedMs", elapsed},
                       {"bodyBytes", body_bytes},
                       {"responseBytes", bytes->size()},
                       {"headers", header_summary}});

  const auto success = reply->is_object() ? reply->find("success") : reply->end();
  // Only a JSON boolean false counts: {"success":false} with status 200 fails, while
  // {"success":"false"} or a missing field passes.
  const bool success_false = success != reply->end() && success->is_boolean() && !success->get<bool>();
  if (status < 200 || status > 299 || success_false) {
    // Uses the reply's own error message if it has one. Otherwise the text is the fallback prefix
    // plus the status text.
    const std::string message =
        extract_error_message(*reply, std::string(kRequestFailedFallbackPrefix) + http_status_text(status));
    return std::unexpected(message + std::string(kFullWidthSemicolon) + "endpoint=" + std::string(kChatEndpoint) +
                           " status=" + http_status_text(status) + " version=" + version +
                           " elapsedMs=" + std::to_string(elapsed) + " " + trace_tail(*trace));
  }
  return std::move(*reply);
}

std::expected<json, std::string> run_zendur_chat_completion_in_session(const ChatContext& context, json body) {
  // The body is captured by reference and moved into forward_zendur_chat when the lambda runs
  // inside the session scope.
  return run_in_session(context.store, [&] { return forward_zendur_chat(context, std::move(body)); });
}

}  // namespace calvisk
