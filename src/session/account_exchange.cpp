/*
 * Performs one request through a fresh client, with a memory sink capped at max_body and under the
 * ambient task's cancel check. Any failure is sorted into before or after the reply's headers.
 */
#include "session/account_exchange.hpp"

#include "session/session_scope.hpp"

namespace calvisk {

std::expected<AccountReply, AccountExchangeError> exchange_whole(const HttpRequest& request,
                                                                 const HttpOptions& options,
                                                                 std::uint64_t max_body) {
  AmbientTask task;
  bool headers_seen = false;
  HttpSink sink = HttpSink::memory(max_body);
  // Records that the headers arrived and returns true for every status.
  sink.on_headers = [&](int, const HttpHeaders&) {
    headers_seen = true;
    return true;
  };
  HttpClient client;
  HttpResult result = client.perform(request, options, sink, task.context().cancel_check());
  if (!result) {
    // A body over max_body counts as a read failure even when it is caught before the headers
    // callback runs.
    bool read_failure = headers_seen || result.error().kind == HttpErrorKind::TooLarge;
    return std::unexpected(AccountExchangeError{read_failure, std::move(result.error())});
  }
  return AccountReply{result->status, std::move(result->headers), std::move(result->body)};
}

HttpOptions account_exchange_options() {
  HttpOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  options.deadline = std::chrono::seconds(30);
  // Redirects are not followed.
  options.redirects.follow = false;
  return options;
}

}  // namespace calvisk
