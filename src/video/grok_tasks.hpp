#pragma once
// The gateway's Grok video route: creating a task (once more at the compatible address after a 404 or
// 405) and querying it, saving a finished video from the address the reply names.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gateway/video_requests.hpp"
#include "video/video_context.hpp"
#include "video/video_task_requests.hpp"

namespace calvisk {

inline constexpr std::string_view kGrokSubmitUrlInvalidPrefix = "Grok 视频提交地址无效: ";
inline constexpr std::string_view kGrokCompatUrlInvalidPrefix = "Grok 视频兼容提交地址无效: ";
inline constexpr std::string_view kGrokCreateFailed = "Grok 视频任务创建失败";
inline constexpr std::string_view kGrokCreateMissingId = "Grok 视频任务响应缺少 request_id";
inline constexpr std::string_view kGrokTaskIdInvalid = "Grok 视频任务 ID 格式无效";
inline constexpr std::string_view kGrokQueryUrlInvalidPrefix = "Grok 视频查询地址无效: ";
inline constexpr std::string_view kGrokQuerySendFailedPrefix = "Grok 视频任务查询失败: ";
inline constexpr std::string_view kGrokQueryReadFailedPrefix = "Grok 视频任务响应读取失败: ";
inline constexpr std::string_view kGrokQueryFailed = "Grok 视频任务查询失败";

std::expected<nlohmann::json, std::string> submit_grok_video_task(const VideoContext& context,
                                                                  const GrokVideoGenerationCreateRequest& request);

// {id, status, error, videoUrl, localFilePath, downloadError}.
std::expected<nlohmann::json, std::string> query_grok_video_task(const VideoContext& context,
                                                                 const GrokVideoGenerationGetRequest& request);

// The commands. A creation withdrawn by a session change keeps its task as a local record.
std::expected<nlohmann::json, std::string> create_grok_video_generation_task(
    const VideoContext& context, const GrokVideoGenerationCreateRequest& request);
std::expected<nlohmann::json, std::string> get_grok_video_generation_task(const VideoContext& context,
                                                                          const GrokVideoGenerationGetRequest& request);

}  // namespace calvisk
