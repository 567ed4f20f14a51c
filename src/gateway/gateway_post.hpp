#pragma once
// The POSTs of generation requests to the session's relay gateway. Each attaches the session's
// credentials through the credential gate, sends through the session guard and turns every failure into
// one text. The image posts wait at most 600 s for the reply's headers, stream the body through the
// response receiver and class their failures ("GENERATION_RETRYABLE", "GENERATION_FATAL",
// "GENERATION_UNKNOWN"); the video task posts read small bodies whole and leave the status to the caller.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gateway/generation_response.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "session/guarded_request.hpp"

namespace calvisk {

// The image routes of the image command: accept, identity encoding, agent and "New-Api-User" headers.
// The body is taken by value: a caller done with a large body moves it in rather than have it copied.
std::expected<nlohmann::json, std::string> post_newapi_json(const GatewayContext& context, const HttpClient& client,
                                                            const Url& address, std::string_view endpoint,
                                                            std::string_view user_id, nlohmann::json body);
// The same with a body already in pieces; its views must outlive the call.
std::expected<nlohmann::json, std::string> post_newapi_pieces(const GatewayContext& context,
                                                              const HttpClient& client, const Url& address,
                                                              std::string_view endpoint, std::string_view user_id,
                                                              PiecesBody body);

// The generic image route and the style analysis: `base` and `route` joined as they are (no separator
// added or removed); no "New-Api-User"; a failed send is described without a class.
std::expected<nlohmann::json, std::string> post_newapi_json_value(const GatewayContext& context,
                                                                  const HttpClient& client, std::string_view base,
                                                                  std::string_view route, nlohmann::json body);

// Judges a received reply: the body on success (2xx and "success" not false), else a class-coded text.
// The image command calls it itself after receiving a multipart edit.
std::expected<nlohmann::json, std::string> classify_received_response(ReceivedResponse response,
                                                                      std::string_view endpoint);

// " timeout=<b> connect=<b> request=<b> body=<b>": how a send failed, for texts that describe the failure
// of a request whose outcome is unknown. All false for a failure that is not the HTTP client's.
std::string transport_failure_flags(const GuardedRequestError& error);

struct VideoTaskReply {
  std::uint16_t status = 0;
  nlohmann::json body;
};

std::expected<VideoTaskReply, std::string> post_grok_video_task(const GatewayContext& context,
                                                                const HttpClient& client, const Url& address,
                                                                nlohmann::json body);
std::expected<VideoTaskReply, std::string> post_newdance_video_task(const GatewayContext& context,
                                                                    const HttpClient& client, const Url& address,
                                                                    nlohmann::json body);

}  // namespace calvisk
