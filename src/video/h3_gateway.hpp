#pragma once
// The H3 route's gateway helpers: the relay base taken from the session's address, the credentialed
// JSON exchange, and the readers of the gateway's loosely shaped replies. The readers never fail: a
// missing, non-object or non-text value only moves the search on to the next path.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gateway/provider_response_parsing.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "video/video_context.hpp"

namespace calvisk {

inline constexpr std::string_view kH3GatewayUrlInvalidPrefix = "H3 网关地址无效: ";
inline constexpr std::string_view kH3GatewayCredentialsEmbedded = "H3 网关地址不能包含内嵌凭据";
inline constexpr std::string_view kH3GatewayNeedsHttps = "H3 网关地址必须使用 HTTPS；仅本机调试允许 HTTP";
inline constexpr std::string_view kH3GatewayNoRelay = "当前登录会话没有可用的 /gateway/newapi 中转端点";
inline constexpr std::string_view kH3RequestFailedPrefix = "H3 请求失败: ";
inline constexpr std::string_view kH3ReadFailedPrefix = "H3 响应读取失败: ";
inline constexpr std::string_view kH3ReplyNotJsonPrefix = "H3 响应不是可解析 JSON：endpoint=";

struct H3Reply {
  std::uint16_t status = 0;
  nlohmann::json body;
};

// The relay base ".../gateway/newapi/" (no query, no fragment) of the session's gateway address.
std::expected<Url, std::string> validate_h3_gateway_url(std::string_view base);

// POST with `body` as JSON when `method` is "POST", else GET; the reply parsed as JSON whatever its
// status. The exchange may last `context.limits.h3_exchange` in all.
std::expected<H3Reply, std::string> send_h3_request(const VideoContext& context, const HttpClient& client,
                                                    const Url& target, std::string_view method,
                                                    std::optional<nlohmann::json> body);

std::optional<std::string> extract_h3_task_id(const nlohmann::json& reply);
std::string extract_h3_error_message(const nlohmann::json& reply, std::string_view fallback);

// The H3 task state: the reply's status word mapped onto the five states, and the task's error text.
VideoTaskState normalize_task_status(const nlohmann::json& reply);
std::optional<std::string> find_h3_video_url(const nlohmann::json& reply);

}  // namespace calvisk
