#pragma once
// The account commands of the sign-in page, used before anyone is signed in: the invite check,
// registration, and the client configuration (whose update section is stored as the update manifest).
// None carries credentials; each is one exchange whose reply goes to the page whole.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "session/account_requests.hpp"

namespace calvisk {

inline constexpr std::string_view kInviteLabel = "验证邀请码";
inline constexpr std::string_view kRegisterLabel = "注册";
inline constexpr std::string_view kLabelRequestFailed = "请求失败: ";
inline constexpr std::string_view kLabelReplyUnreadable = "响应解析失败: ";
inline constexpr std::string_view kConfigConnectFailed = "无法连接服务端: ";
inline constexpr std::string_view kConfigReplyUnreadable = "服务端响应解析失败: ";
inline constexpr std::string_view kConfigFailed = "服务端配置获取失败";
inline constexpr std::string_view kDefaultConfigAppId = "brimova-desktop";

// POSTs the body to base + path and judges the reply by the envelope (rule A for its error text).
std::expected<nlohmann::json, std::string> post_account_json(nlohmann::json body, std::string_view base,
                                                             std::string_view path, std::string_view label);

std::expected<nlohmann::json, std::string> client_validate_invite(const ClientInviteValidationRequest& request);
std::expected<nlohmann::json, std::string> client_register(const ClientRegisterRequest& request);
std::expected<nlohmann::json, std::string> client_config(const ClientConfigRequest& request);

}  // namespace calvisk
