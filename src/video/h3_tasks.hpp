#pragma once
// The H3 route's commands: creating a MiniMax-H3 task through the session's relay and querying it,
// saving a finished video into the project folder. Unlike the other routes, a finished video that
// cannot be saved fails the query (the page asks again at its next poll).
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "video/video_context.hpp"
#include "video/video_task_requests.hpp"

namespace calvisk {

inline constexpr std::string_view kH3OutputDirMissing = "H3 视频保存目录不存在，请重新选择";
inline constexpr std::string_view kH3CreateUrlInvalidPrefix = "H3 创建地址无效: ";
inline constexpr std::string_view kH3QueryUrlInvalidPrefix = "H3 查询地址无效: ";
inline constexpr std::string_view kH3CreateFailed = "H3 视频任务创建失败";
inline constexpr std::string_view kH3CreateMissingId = "H3 创建响应缺少 task_id";
inline constexpr std::string_view kH3TaskIdInvalid = "H3 视频任务 ID 格式无效";
inline constexpr std::string_view kH3QueryFailed = "H3 视频任务查询失败";
inline constexpr std::string_view kH3SucceededWithoutUrl = "H3 任务已完成，但查询响应缺少 task.content.url";
inline constexpr std::string_view kH3TaskCancelled = "H3 视频任务已取消";
inline constexpr std::string_view kH3TaskFailed = "H3 视频任务生成失败";
inline constexpr std::size_t kH3TaskIdMaxChars = 128;

// {duration, id, model: "MiniMax-H3", ratio, resolution, status: "queued"}.
std::expected<nlohmann::json, std::string> submit_h3_video_task(const VideoContext& context,
                                                                const H3VideoGenerationCreateRequest& request);

// {id, status, error, videoUrl, localFilePath, model: "MiniMax-H3"}.
std::expected<nlohmann::json, std::string> query_h3_video_task(const VideoContext& context,
                                                               const H3VideoGenerationGetRequest& request);

// The commands. A creation withdrawn by a session change keeps its task as a local record.
std::expected<nlohmann::json, std::string> create_h3_video_generation_task(
    const VideoContext& context, const H3VideoGenerationCreateRequest& request);
std::expected<nlohmann::json, std::string> get_h3_video_generation_task(const VideoContext& context,
                                                                        const H3VideoGenerationGetRequest& request);

}  // namespace calvisk
