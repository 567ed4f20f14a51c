#pragma once
// One plain (uncredentialed, unguarded) exchange with the account service, read whole, stopping when
// the calling task stops. Failures say whether the reply's headers had arrived, since the commands
// report "could not send" and "could not read" with different texts.
#include <cstdint>
#include <expected>
#include <string>

#include "net/http_client.hpp"

namespace calvisk {

// Every account reply read whole is capped at this size.
inline constexpr std::uint64_t kAccountReplyLimit = 4u << 20;

struct AccountReply {
  int status = 0;
  HttpHeaders headers;
  std::string body;
};

struct AccountExchangeError {
  bool after_headers = false;  // true: the body could not be read
  HttpError error;
};

std::expected<AccountReply, AccountExchangeError> exchange_whole(const HttpRequest& request,
                                                                 const HttpOptions& options,
                                                                 std::uint64_t max_body = kAccountReplyLimit);

// Options for the account exchanges that the service answers quickly: connect 10 s, whole exchange
// 30 s, no redirects.
HttpOptions account_exchange_options();

}  // namespace calvisk
