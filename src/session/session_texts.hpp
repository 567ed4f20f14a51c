#pragma once
// The session runtime's fixed user-facing texts, shared by every file of the session folder.
#include <string_view>

namespace calvisk {

inline constexpr std::string_view kSessionStateBroken = "会话状态异常";
inline constexpr std::string_view kSessionCancelled = "SESSION_CANCELLED";
inline constexpr std::string_view kSessionExpired = "SESSION_EXPIRED";
inline constexpr std::string_view kSessionSignedOut = "登录会话已失效，请重新登录";
inline constexpr std::string_view kSessionNoServerTime = "服务端未返回有效时间";
inline constexpr std::string_view kSessionNoLease = "服务端未返回有效租约";
inline constexpr std::string_view kSessionNoRenewalToken = "服务端未返回有效续签令牌";
inline constexpr std::string_view kSessionTokenInvalid = "服务端返回的安全令牌无效";
inline constexpr std::string_view kSessionReconnectingMessage = "网络异常，正在重新连接";
inline constexpr std::string_view kSessionNetwork = "SESSION_NETWORK";

// Prefix of every refusal of an account-service address.
inline constexpr std::string_view kInvalidServerAddress = "服务端地址无效: ";

// What the pages see wherever a credential would stand.
inline constexpr std::string_view kManagedSessionPlaceholder = "managed-session";

}  // namespace calvisk
