#pragma once
// Video tasks on the provider's own task API ("yundance"), with the user's API key: creation posts the
// task to ".../api/v3/contents/generations/tasks" at the root the page gives (https, or plain http on
// this machine), a query gets ".../tasks/<id>" and, once the task has succeeded with a video address,
// saves the video into the output folder through the finished-video download. The key goes as the
// Bearer credential to that root only: redirects are never followed. Each request has its own limit,
// reading the reply included. No session is involved.
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gateway/video_requests.hpp"
#include "video/provider_requests.hpp"
#include "video/video_provider_settings.hpp"

namespace calvisk {

inline constexpr std::string_view kVideoTaskCreateFailedPrefix = "视频任务创建失败: ";
inline constexpr std::string_view kVideoTaskQueryFailedPrefix = "视频任务查询失败: ";
inline constexpr std::string_view kVideoTaskReplyInvalidPrefix = "视频任务响应解析失败: ";
inline constexpr std::string_view kVideoTaskCreateFailed = "视频任务创建失败";
inline constexpr std::string_view kVideoTaskQueryFailed = "视频任务查询失败";
inline constexpr std::string_view kVideoTaskIdMissing = "视频任务响应缺少任务 ID";
inline constexpr std::string_view kVideoTaskQueryIncomplete = "查询视频任务缺少 API Key 或任务 ID";
inline constexpr std::string_view kVideoTaskIdFormatInvalid = "视频任务 ID 格式无效";

// Saves the finished video at `address` into `output_dir` under the task id; the saved path, or the
// download's failure text.
using FinishedVideoDownload = std::function<std::expected<std::string, std::string>(
    std::string_view address, std::string_view output_dir, std::string_view task_id)>;

// Body of "create_video_generation_task": {duration, id, model, ratio, resolution, status "queued"}.
std::expected<nlohmann::json, std::string> create_video_generation_task(const VideoProviderSettings& settings,
                                                                        const VideoGenerationCreateRequest& request);

// Body of "get_video_generation_task": {duration, error, id, localFilePath, ratio, resolution, status,
// videoUrl}. A failed download fails the query with the download's text.
std::expected<nlohmann::json, std::string> query_video_generation_task(const VideoProviderSettings& settings,
                                                                       const VideoGenerationGetRequest& request,
                                                                       const FinishedVideoDownload& download);

}  // namespace calvisk
