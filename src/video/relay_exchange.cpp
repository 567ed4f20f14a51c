/*
 * Performs one credentialed request to the session's relay and returns its status, a summary of
 * its headers and its body. The credential gate authorizes the request, and the request is refused
 * unless its path lies under kRelayCredentialPath. It is then optionally given a JSON body and is
 * sent and read under the session guards and one deadline. Every failure becomes a single text.
 */
#include "video/relay_exchange.hpp"

#include "gateway/provider_reply_helpers.hpp"
#include "session/credential_gate.hpp"
#include "session/guarded_request.hpp"
#include "session/session_scope.hpp"

namespace calvisk {
namespace {

// A reply that outgrew the cap gets the cap text with its byte count; every other guard failure
// keeps its own display text.
std::string describe(const GuardedRequestError& error, std::uint64_t max_bytes) {
  if (error.kind == GuardedRequestError::Kind::Transport && error.transport.kind == HttpErrorKind::TooLarge) {
    return reply_too_large_text(max_bytes);
  }
  return error.display();
}

}  // namespace

std::string reply_too_large_text(std::uint64_t max_bytes) {
  return std::string(kReplyTooLargePrefix) + std::to_string(max_bytes) + std::string(kReplyTooLargeSuffix);
}

std::expected<void, std::string> require_relay_path(const Url& address) {
  if (!address.path().starts_with(kRelayCredentialPath)) return std::unexpected(std::string(kCredentialTargetRefused));
  return {};
}

std::expected<RelayReply, std::string> relay_exchange(const VideoContext& context, const HttpClient& client,
                                                      const Url& address, std::string_view method,
                                                      std::optional<nlohmann::json> body,
                                                      std::chrono::nanoseconds limit, const RelayExchangeTexts& texts) {
  // Any method other than exactly "POST" is sent as a GET.
  HttpRequest request{method == "POST" ? "POST" : "GET", address.href(), {}, NoBody{}};
  auto authorized = authorize_session_request(context.store, client, std::move(request), context.http);
  if (!authorized) return std::unexpected(std::move(authorized.error()));
  // The path check follows authorization but comes before anything is sent, so a refused address
  // fails with kCredentialTargetRefused and no exchange.
  if (auto relay = require_relay_path(address); !relay) return std::unexpected(std::move(relay.error()));
  SessionRequest prepared = std::move(*authorized);
  if (method == "POST" && body) prepared = session_request_json(std::move(prepared), std::move(*body));

  AmbientTask task;
  // One deadline for the send and the read of this exchange, as a total limit of the call's client.
  const ExchangeDeadline deadline(task.context(), context.clock, context.clock.monotonic_now() + limit);
  // The deadline object lives until the function returns, so it covers both this send and the body
  // read below.
  auto sent = send_with_session_guard(std::move(prepared));
  if (!sent) return std::unexpected(std::string(texts.send_failed) + sent.error().display());
  RelayReply reply;
  reply.status = static_cast<std::uint16_t>(sent->status());
  reply.header_summary = summarize_response_headers(sent->headers().entries());
  const std::uint64_t cap = context.limits.reply_max_bytes;
  // The body read stops at reply_max_bytes, and the cap is narrowed to size_t for the guard.
  auto read = read_body_with_session_guard(std::move(*sent), static_cast<std::size_t>(cap));
  if (!read) return std::unexpected(std::string(texts.read_failed) + describe(read.error(), cap));
  reply.body = std::move(*read);
  return reply;
}

}  // namespace calvisk
