#pragma once
// The gateway's Seedance-family video route ("newdance"): creating a task and querying it, saving a
// finished video into the project folder from the address the reply names or, when it names none, from
// the task's content address with the session's credentials. Both bodies run inside a session scope; the
// commands run them through run_in_session.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gateway/video_requests.hpp"
#include "net/url.hpp"
#include "video/video_context.hpp"
#include "video/video_task_requests.hpp"

namespace calvisk {

inline constexpr std::string_view kNewdanceTaskIdInvalid = "newdance 视频任务 ID 格式无效";
inline constexpr std::string_view kNewdanceSubmitUrlInvalidPrefix = "newdance 视频提交地址无效: ";
inline constexpr std::string_view kNewdanceCreateFailed = "newdance 视频任务创建失败";
inline constexpr std::string_view kNewdanceCreateMissingId = "newdance 视频任务响应缺少 id/task_id";
inline constexpr std::string_view kNewdanceQuerySendFailedPrefix = "newdance 视频任务查询失败: ";
inline constexpr std::string_view kNewdanceQueryReadFailedPrefix = "newdance 视频任务响应读取失败: ";
inline constexpr std::string_view kNewdanceQueryFailed = "newdance 视频任务查询失败";
inline constexpr std::string_view kNewdanceContentUrlInvalidPrefix = "newdance 视频内容下载地址无效: ";
inline constexpr std::string_view kNewdanceContentFailedPrefix = "newdance 视频内容下载失败: ";
inline constexpr std::string_view kNewdanceContentHttpPrefix = "newdance 视频内容下载失败: HTTP ";
inline constexpr std::string_view kNewdanceContentReceivePrefix = "接收 newdance 视频内容失败: ";
inline constexpr std::size_t kNewdanceContentPreviewChars = 1200;

// {duration, id, model, ratio, resolution, status: "queued"}, or the first failure's text.
std::expected<nlohmann::json, std::string> submit_newdance_video_task(const VideoContext& context,
                                                                      const NewdanceVideoGenerationCreateRequest& request);

// {id, status, error, videoUrl, localFilePath, downloadError, resolution, ratio, duration, metadata}.
std::expected<nlohmann::json, std::string> query_newdance_video_task(const VideoContext& context,
                                                                     const NewdanceVideoGenerationGetRequest& request);

// The finished video from the task's content address, with the session's credentials. A redirect (to
// object storage) is followed without them.
std::expected<std::string, std::string> download_newdance_content(const VideoContext& context, const Url& content,
                                                                  std::string_view task_id,
                                                                  std::string_view output_dir);

// The commands: the bodies in the session scope of the signed-in session. A creation withdrawn by a
// session change keeps its task as a local record of the account that made it (created_task_keeper).
std::expected<nlohmann::json, std::string> create_newdance_video_generation_task(
    const VideoContext& context, const NewdanceVideoGenerationCreateRequest& request);
std::expected<nlohmann::json, std::string> get_newdance_video_generation_task(
    const VideoContext& context, const NewdanceVideoGenerationGetRequest& request);

}  // namespace calvisk
