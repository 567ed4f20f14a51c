#pragma once
// Addresses of generation requests, built from base addresses that arrive as text (the session's relay
// address, or a provider address the page sends). Text in, an absolute URL or an error text out.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "net/url.hpp"

namespace calvisk {

inline constexpr std::string_view kGatewayUrlInvalidPrefix = "NewAPI 地址无效: ";
inline constexpr std::string_view kGatewayUrlNeedsHttps = "NewAPI 地址必须使用 HTTPS；仅本机调试允许 HTTP";
inline constexpr std::string_view kYundanceUrlInvalidPrefix = "yundance API 地址无效: ";
inline constexpr std::string_view kYundanceUrlNeedsHttps = "yundance API 地址必须使用 HTTPS；仅本机调试允许 HTTP";
inline constexpr std::string_view kYundanceUrlPathInvalid =
    "yundance API 地址应填写服务根地址，或完整的 /api/v3/contents/generations/tasks 地址";
inline constexpr std::string_view kNewapiImagesUrlInvalidPrefix = "NewAPI 图片地址无效: ";
inline constexpr std::string_view kSeedreamUrlInvalidPrefix = "NewAPI Seedream 地址无效: ";
inline constexpr std::string_view kSeedreamCompatUrlInvalidPrefix = "NewAPI Seedream 兼容地址无效: ";
inline constexpr std::string_view kGeminiUrlInvalidPrefix = "NewAPI Gemini 地址无效: ";
inline constexpr std::string_view kNewdanceTaskUrlInvalidPrefix = "newdance 视频查询地址无效: ";
// Reason after kNewdanceTaskUrlInvalidPrefix for a task id that would climb out of the task collection.
inline constexpr std::string_view kTaskIdIsDotSegment = "task id is a dot segment";

inline constexpr std::string_view kGatewayRelayPath = "/gateway/newapi";
inline constexpr std::string_view kYundanceTasksPath = "/api/v3/contents/generations/tasks";

// Appends `input` with every byte outside A-Z a-z 0-9 - . _ ~ written as "%XX" (upper-case hex). With
// `keep_if_unchanged` and nothing to encode, appends nothing and answers true: use the input as it is.
bool percent_encode_into(std::string_view input, std::string& output, bool keep_if_unchanged);

// The relay's base: https (http only for loopback hosts), path "/" or ".../gateway/newapi/", no query or
// fragment. Its path ends with "/", so a relative reference joined to it stays under the relay path.
std::expected<Url, std::string> validate_gateway_url(std::string_view base);

// The provider's task collection ".../api/v3/contents/generations/tasks" from its root or full address.
std::expected<Url, std::string> validate_yundance_base_url(std::string_view base);

// base + "/v1/images/" + endpoint word ("generations" or "edits"), any "/v1" endings of base dropped.
std::expected<Url, std::string> build_newapi_images_url(std::string_view base, std::string_view endpoint_word);

// base + "/api/v3/images/generations", one "/api/v3" or "/v1" ending of base dropped (any letter case).
std::expected<Url, std::string> build_seedream_generations_url(std::string_view base);

// base + "/v1/images/generations", the same ending dropped.
std::expected<Url, std::string> build_seedream_compat_url(std::string_view base);

// base + "/v1beta/models/" + encoded model + ":generateContent" + "?key=" + key. The key travels in the
// address: quote such an address only through redact_address_key.
std::expected<Url, std::string> build_gemini_generate_url(std::string_view base, std::string_view model,
                                                          std::string_view api_key);

// The task query addresses (one) of a newdance task under a validated gateway URL.
std::expected<std::vector<Url>, std::string> build_newdance_task_url(const Url& gateway, std::string_view task_id);

}  // namespace calvisk
