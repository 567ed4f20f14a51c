#pragma once
// Readers of provider replies whose shapes vary: task ids, task states, video addresses, the cloud
// asset interface's error and image references in free text. They never fail on a reply's shape:
// values are looked up along fixed path lists and the first non-blank string wins, returned untrimmed.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace calvisk {

inline constexpr std::string_view kUnknownProviderError = "未知供应商错误";
inline constexpr std::string_view kYundanceAssetAuthFailedPrefix = "yundance 云端素材鉴权失败：";
inline constexpr std::string_view kYundanceAssetAuthFailedSuffix = "。请检查 Access Key ID 与 Secret Access Key";
inline constexpr std::string_view kYundanceAssetForbiddenPrefix =
    "AK/SK 已通过鉴权，但当前账号没有读取 yundance 云端素材的权限：";
inline constexpr std::string_view kYundanceAssetApiPrefix = "yundance 云端素材接口 ";
inline constexpr std::string_view kYundanceAssetApiHttp = " 返回 HTTP ";
inline constexpr std::string_view kTextDataUrlSource = "text-data-url";

enum class VideoTaskStatus { Queued, Running, Succeeded, Failed, Cancelled };

// "queued", "running", "succeeded", "failed" or "cancelled".
std::string_view video_task_status_word(VideoTaskStatus status);

struct VideoTaskState {
  VideoTaskStatus status = VideoTaskStatus::Queued;
  std::string message;  // the provider's failure or status message; empty when none was found
};

// An inline image found in a reply, not yet decoded.
struct Base64ImageCandidate {
  std::string data;                 // exactly as found
  std::optional<std::string> mime;  // a hint only
  std::string source;               // member name, or "string", "text-data-url", "inlineData.data"
};

std::optional<std::string> extract_task_id(const nlohmann::json& reply);
std::optional<std::string> extract_grok_video_url(const nlohmann::json& reply);
VideoTaskState extract_grok_task_status(const nlohmann::json& reply);
std::optional<std::string> find_newdance_video_url(const nlohmann::json& reply);
VideoTaskState normalize_newdance_task_status(const nlohmann::json& reply);

// The error text of the provider's cloud asset interface for a failed call of `action`.
std::string extract_provider_error(std::string_view action, std::uint16_t status, const nlohmann::json& reply);

// Sorts a text met in a reply into image addresses or inline candidates; see the .cpp for the rules.
void collect_image_refs_from_text(std::string_view text, const std::optional<std::string>& mime,
                                  std::string_view source, std::vector<Base64ImageCandidate>& candidates,
                                  std::vector<std::string>& urls);

}  // namespace calvisk
