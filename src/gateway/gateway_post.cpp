/*
 * Sends generation and video-task POSTs with the session's credentials and turns each reply into
 * JSON or an error text. The newapi paths authorize a request and run exchange: a send under a
 * deadline, then receive_generation_response, then classify_received_response, with each failure
 * coded by a GenerationErrorCode. The video-task paths read a bounded body and parse it as a
 * provider reply, and they report failures with provider-specific prefixes that carry no code. The
 * start time is taken before authorization and passed along unchanged to the receive step.
 */
#include "gateway/gateway_post.hpp"

#include <functional>
#include <utility>

#include "core/json.hpp"
#include "gateway/gateway_address.hpp"
#include "gateway/gateway_user_agent.hpp"
#include "gateway/generation_error_code.hpp"
#include "gateway/http_status_text.hpp"
#include "gateway/provider_reply_helpers.hpp"
#include "session/credential_gate.hpp"
#include "session/guarded_request.hpp"
#include "session/session_scope.hpp"

namespace calvisk {
namespace {

using nlohmann::json;

constexpr std::string_view kDeadlinePrefix = "生成任务超过";
constexpr std::string_view kDeadlineSuffix = "秒总时限，结果状态未知；endpoint=";
constexpr std::string_view kSendInterrupted = "NewAPI 请求连接中断，结果状态未知；endpoint=";
constexpr std::string_view kTransportInterrupted = "NewAPI 请求传输中断：endpoint=";
constexpr std::string_view kRequestFailedFallback = "NewAPI 请求失败: ";

// Per-provider prefixes for the two points where a video-task post can fail.
struct VideoTaskTexts {
  std::string_view send_failed;
  std::string_view read_failed;
};
constexpr VideoTaskTexts kGrokTexts{"Grok 视频任务创建失败: ", "Grok 视频任务响应读取失败: "};
constexpr VideoTaskTexts kNewdanceTexts{"newdance 视频任务创建失败: ", "newdance 视频任务响应读取失败: "};

// Task records are small; anything near this is not one.
constexpr std::size_t kVideoReplyLimit = 16u << 20;

std::string flag(bool value) { return value ? "true" : "false"; }

using SendFailure = std::function<std::string(const GuardedRequestError&)>;

// Send under the 600 s deadline for the reply's headers, receive, classify.
std::expected<json, std::string> exchange(const GatewayContext& context, SessionRequest request, MonoTime started,
                                          std::string_view endpoint, const SendFailure& describe_failure) {
  // The deadline object lives only inside the lambda, so it covers the send up to the reply's
  // headers and is gone before the body is received.
  AmbientTask task;
  bool timed_out = false;
  auto sent = [&] {
    const ExchangeDeadline deadline(task.context(), context.clock,
                                    context.clock.monotonic_now() + kGenerationTotalLimit);
    auto outcome = send_with_session_guard(std::move(request));
    // A failed send is put down to the deadline only when the deadline has passed by then; any
    // other failure goes to describe_failure.
    timed_out = !outcome && deadline.passed();
    return outcome;
  }();
  if (timed_out) {
    // Hitting the deadline is coded Unknown, and the message quotes the limit's count and the
    // redacted endpoint.
    return std::unexpected(coded_error_text(
        GenerationErrorCode::Unknown, std::string(kDeadlinePrefix) + std::to_string(kGenerationTotalLimit.count()) +
                                          std::string(kDeadlineSuffix) + redact_address_key(endpoint)));
  }
  if (!sent) return std::unexpected(describe_failure(sent.error()));
  // started is the time taken before authorization, handed on unchanged.
  auto received = receive_generation_response(context, std::move(*sent), started, endpoint);
  if (!received) return std::unexpected(std::move(received.error()));
  return classify_received_response(std::move(*received), endpoint);
}

std::expected<VideoTaskReply, std::string> post_video_task(const GatewayContext& context, const HttpClient& client,
                                                           const Url& address, json body, const VideoTaskTexts& texts) {
  // Authorization runs on a request without a body; session_request_json then attaches the JSON
  // body to the authorized request.
  auto authorized =
      authorize_session_request(context.store, client, HttpRequest{"POST", address.href(), {}, NoBody{}}, context.http);
  if (!authorized) return std::unexpected(std::move(authorized.error()));
  auto sent = send_with_session_guard(session_request_json(std::move(*authorized), std::move(body)));
  if (!sent) {
    // Video-task failures get no GenerationErrorCode, only the provider's prefix.
    return std::unexpected(std::string(texts.send_failed) + sent.error().display());
  }
  // The status and headers are read before the response is moved into the body read.
  const auto status = static_cast<std::uint16_t>(sent->status());
  const json header_summary = summarize_response_headers(sent->headers().entries());
  // kVideoReplyLimit is 16 << 20 = 16,777,216 bytes.
  auto bytes = read_body_with_session_guard(std::move(*sent), kVideoReplyLimit);
  if (!bytes) {
    return std::unexpected(std::string(texts.read_failed) + bytes.error().display());
  }
  auto parsed = parse_provider_json_reply(address.href(), status, header_summary, *bytes);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return VideoTaskReply{status, std::move(*parsed)};
}

std::expected<json, std::string> post_newapi(const GatewayContext& context, const HttpClient& client,
                                             const Url& address, std::string_view endpoint, std::string_view user_id,
                                             HttpBody body) {
  const MonoTime started = context.clock.monotonic_now();
  // "identity" asks the server for a body without content encoding, and New-Api-User carries the
  // caller's user id.
  HttpRequest request{"POST",
                      address.href(),
                      {{"accept", "application/json"},
                       {"accept-encoding", "identity"},
                       {"user-agent", std::string(kGatewayUserAgent)},
                       {"New-Api-User", std::string(user_id)}},
                      std::move(body)};
  auto authorized = authorize_session_request(context.store, client, std::move(request), context.http);
  if (!authorized) return std::unexpected(std::move(authorized.error()));
  // A send failure other than the deadline is also coded Unknown, with the redacted endpoint and
  // the error's display text.
  return exchange(context, std::move(*authorized), started, endpoint, [&](const GuardedRequestError& error) {
    return coded_error_text(GenerationErrorCode::Unknown, std::string(kSendInterrupted) +
                                                              redact_address_key(endpoint) + " error=" + error.display());
  });
}

}  // namespace

// timeout, connect, request, body: how a send failed, for the uncoded transport message.
std::string transport_failure_flags(const GuardedRequestError& error) {
  // Each kind sets fixed flags: HeadersTimeout gives " timeout=true connect=false request=true
  // body=false", and a non-transport error, Cancelled or Aborted leaves all four false.
  bool timeout = false, connect = false, request = false, body = false;
  if (error.kind == GuardedRequestError::Kind::Transport) {
    switch (error.transport.kind) {
      case HttpErrorKind::Connect:
      case HttpErrorKind::Tls: connect = true; break;
      case HttpErrorKind::ConnectTimeout: timeout = connect = true; break;
      case HttpErrorKind::HeadersTimeout:
      case HttpErrorKind::DeadlineExceeded:
      case HttpErrorKind::Stalled: timeout = request = true; break;
      case HttpErrorKind::TooLarge: body = true; break;
      case HttpErrorKind::RedirectRefused:
      case HttpErrorKind::TooManyRedirects:
      case HttpErrorKind::Other: request = true; break;
      case HttpErrorKind::Cancelled:
      case HttpErrorKind::Aborted: break;
    }
  }
  return " timeout=" + flag(timeout) + " connect=" + flag(connect) + " request=" + flag(request) +
         " body=" + flag(body);
}

std::expected<json, std::string> classify_received_response(ReceivedResponse response, std::string_view endpoint) {
  const json& body = response.body;
  const auto success = body.is_object() ? body.find("success") : body.end();
  // success counts only when it is a JSON boolean false; a missing value, true or a non-boolean
  // does not.
  const bool success_false = success != body.end() && success->is_boolean() && !success->get<bool>();
  const std::uint16_t status = response.status;
  // A 2xx body is returned only when it does not say success false.
  if (status >= 200 && status <= 299 && !success_false) return std::move(response.body);

  // Worked examples: 503 and 429 are retryable, 400 or any 3xx is fatal, and 200 with
  // {"success":false} is retryable.
  const bool retryable = status == 429 || (status >= 500 && status <= 599) || success_false;
  // The fallback, which names the status text, is used when extract_error_message finds no message
  // in the body.
  const std::string message = extract_error_message(body, std::string(kRequestFailedFallback) + http_status_text(status));
  // The message joins the extracted text with the redacted endpoint, the status, the header
  // summary and the body, which is quoted compactly and cut to kResponsePreviewChars.
  return std::unexpected(coded_error_text(
      retryable ? GenerationErrorCode::Retryable : GenerationErrorCode::Fatal,
      message + "；endpoint=" + redact_address_key(endpoint) + " status=" + http_status_text(status) +
          " headers=" + compact_json_text(response.headers) +
          " response=" + truncate_response_text(compact_json_text(body), kResponsePreviewChars)));
}

std::expected<json, std::string> post_newapi_json(const GatewayContext& context, const HttpClient& client,
                                                  const Url& address, std::string_view endpoint,
                                                  std::string_view user_id, json body) {
  return post_newapi(context, client, address, endpoint, user_id, JsonBody{std::move(body)});
}

std::expected<json, std::string> post_newapi_pieces(const GatewayContext& context, const HttpClient& client,
                                                    const Url& address, std::string_view endpoint,
                                                    std::string_view user_id, PiecesBody body) {
  return post_newapi(context, client, address, endpoint, user_id, std::move(body));
}

std::expected<json, std::string> post_newapi_json_value(const GatewayContext& context, const HttpClient& client,
                                                        std::string_view base, std::string_view route, json body) {
  const MonoTime started = context.clock.monotonic_now();
  // The size is measured before the body is moved into the request, so the failure message can
  // quote it.
  const std::size_t body_bytes = json_compact(body).size();
  // base and route are joined as plain text, without the trimming or slash handling the address
  // builders apply.
  auto address = Url::parse(std::string(base) + std::string(route));
  if (!address) return std::unexpected(std::string(kGatewayUrlInvalidPrefix) + address.error());

  auto authorized =
      authorize_session_request(context.store, client, HttpRequest{"POST", address->href(), {}, NoBody{}}, context.http);
  if (!authorized) return std::unexpected(std::move(authorized.error()));
  SessionRequest request = session_request_json(std::move(*authorized), std::move(body));
  // The headers are added after the JSON body is attached, and each call returns the updated
  // request.
  request = session_request_header(std::move(request), "accept", "application/json");
  request = session_request_header(std::move(request), "accept-encoding", "identity");
  request = session_request_header(std::move(request), "user-agent", std::string(kGatewayUserAgent));

  // The route, not the full address, names the request in messages. Send failures here get no code
  // and carry the transport flags plus the error's debug detail.
  return exchange(context, std::move(request), started, route, [&](const GuardedRequestError& error) {
    return std::string(kTransportInterrupted) + redact_address_key(route) + " bodyBytes=" +
           std::to_string(body_bytes) + transport_failure_flags(error) +
           " detail=" + error.debug();
  });
}

std::expected<VideoTaskReply, std::string> post_grok_video_task(const GatewayContext& context,
                                                                const HttpClient& client, const Url& address,
                                                                json body) {
  return post_video_task(context, client, address, std::move(body), kGrokTexts);
}

std::expected<VideoTaskReply, std::string> post_newdance_video_task(const GatewayContext& context,
                                                                    const HttpClient& client, const Url& address,
                                                                    json body) {
  return post_video_task(context, client, address, std::move(body), kNewdanceTexts);
}

}  // namespace calvisk
