#pragma once
// Questions a signed-in page asks the account service: the account's status, its models, and the
// service's latency. Each is account-bound: it runs in the session scope and sends the session's own
// credential, never the page's.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/url.hpp"
#include "session/account_requests.hpp"

namespace calvisk {

class SessionStore;

inline constexpr std::string_view kStatusSendFailed = "账号状态请求失败: ";
inline constexpr std::string_view kStatusReadFailed = "账号状态响应解析失败: ";
inline constexpr std::string_view kStatusFailed = "账号状态获取失败";
inline constexpr std::string_view kModelsSendFailed = "fuwu 模型列表请求失败: ";
inline constexpr std::string_view kModelsReadFailed = "模型列表响应解析失败: ";
inline constexpr std::string_view kModelsFailed = "模型列表获取失败";
inline constexpr std::string_view kLatencyLabel = "延时检测";
inline constexpr std::string_view kLatencyClientFailed = "延时检测客户端创建失败: ";
inline constexpr std::string_view kLatencySendFailed = "延时测试失败: ";
inline constexpr std::string_view kLatencyReadFailed = "延时响应读取失败: ";
inline constexpr std::string_view kLatencyFailed = "延时检测失败";

std::expected<nlohmann::json, std::string> fetch_client_status(SessionStore& store, std::string_view user_id,
                                                               std::string_view app_id, std::string_view platform,
                                                               std::string_view app_version);
std::expected<nlohmann::json, std::string> fetch_client_models(SessionStore& store, std::string_view user_id,
                                                               std::string_view app_id, std::string_view model_type);
std::expected<Url, std::string> build_latency_probe_url(std::string_view account_base_url, std::string_view user_id);
std::expected<nlohmann::json, std::string> measure_client_latency(SessionStore& store);

// The commands: each body run through run_in_session.
std::expected<nlohmann::json, std::string> client_status(SessionStore& store, const ClientStatusRequest& request);
std::expected<nlohmann::json, std::string> client_models(SessionStore& store, const ClientModelsRequest& request);
std::expected<nlohmann::json, std::string> client_latency(SessionStore& store);

}  // namespace calvisk
