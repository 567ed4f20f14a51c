#pragma once
// The credentialed JSON exchanges of the video task routes with the session's relay: the session's
// bearer credential and proof go only to the session's origin under "/gateway/newapi/", redirects are
// never followed, the send and the read run under the session guards and one deadline on the
// context's clock, and a reply body may not pass the reply cap.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "net/url.hpp"
#include "video/video_context.hpp"

namespace calvisk {

inline constexpr std::string_view kRelayCredentialPath = "/gateway/newapi/";
// The read's cause when a reply passes the cap.
inline constexpr std::string_view kReplyTooLargePrefix = "响应超过 ";
inline constexpr std::string_view kReplyTooLargeSuffix = " 字节上限";

struct RelayExchangeTexts {
  std::string_view send_failed;  // followed by the guard's text
  std::string_view read_failed;
};

struct RelayReply {
  std::uint16_t status = 0;
  nlohmann::json header_summary;  // summarize_response_headers of the reply
  std::string body;
};

// The cap text of a reply that passed `max_bytes`.
std::string reply_too_large_text(std::uint64_t max_bytes);

// The address must lie on the session's relay path; kCredentialTargetRefused otherwise.
std::expected<void, std::string> require_relay_path(const Url& address);

// One exchange: `method` ("POST" sends `body` as JSON; anything else is a GET without body) under the
// deadline `limit`. Failures: the credential gate's text, or a text of `texts` with the cause.
std::expected<RelayReply, std::string> relay_exchange(const VideoContext& context, const HttpClient& client,
                                                      const Url& address, std::string_view method,
                                                      std::optional<nlohmann::json> body,
                                                      std::chrono::nanoseconds limit, const RelayExchangeTexts& texts);

}  // namespace calvisk
