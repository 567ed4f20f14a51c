#pragma once
// Sign-in: registers the installation key with the account service, checks the session token and
// lease it hands back, and stores the session. The pages get the account data with every credential
// replaced by a placeholder.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "session/installation_key.hpp"
#include "session/account_requests.hpp"

namespace calvisk {

class SessionStore;

inline constexpr std::string_view kDefaultLoginAppId = "app-1735689600000";
inline constexpr std::string_view kLoginLabel = "登录";
inline constexpr std::string_view kLoginClientFailed = "创建登录客户端失败: ";
inline constexpr std::string_view kLoginRequestFailed = "登录请求失败: ";
inline constexpr std::string_view kLoginReadFailed = "读取登录响应失败: ";
inline constexpr std::string_view kLoginFailed = "登录失败";
inline constexpr std::string_view kLoginMissingSession = "登录成功但缺少安全会话信息";

// The login body (eleven members) for the request with its defaults filled in.
nlohmann::json build_login_body(const ClientLoginRequest& request, std::string_view public_key_pem,
                                const nlohmann::json& reported_public_ip);

std::expected<nlohmann::json, std::string> client_login(SessionStore& store, const InstallationKeySource& keys,
                                                        const ClientLoginRequest& request);

}  // namespace calvisk
