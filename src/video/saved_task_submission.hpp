#pragma once
// The workspace's way to create a newdance task: the task's local record is written as "creating" before
// the creation request leaves, so a task is never submitted twice by accident and a creation whose outcome
// is unknown stays visible ("unknown" in the listing), with the provider's task id when the provider
// answered one before a session change withdrew it. The creation itself runs in a session run of its
// own, nested in the command's, exactly as the plain create command runs it.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gateway/video_requests.hpp"
#include "video/local_task_store.hpp"
#include "video/video_context.hpp"

namespace calvisk {

inline constexpr std::string_view kSavedTaskRequestInvalid = "视频生成参数无效";
inline constexpr std::string_view kSavedTaskReferencesMissing = "原任务缺少本地参考素材，请重新导入素材后提交";
inline constexpr std::string_view kSavedTaskCheckInterrupted = "本地任务检查中断";
inline constexpr std::string_view kSavedTaskAlreadySubmitted = "本地任务已提交，勿重复创建";
inline constexpr std::string_view kSavedTaskRecordNotWritable = "本地任务记录不可写，尚未提交生成，请检查磁盘空间";
inline constexpr std::string_view kSavedTaskPersistenceWarning =
    "任务已创建，但本地记录暂时无法保存，请保留任务ID，勿重复提交";

// Under the store lock: the id is free (no record, no tombstone), every cached reference is there, and
// the "creating" record is written.
std::expected<void, std::string> check_saved_task_before_submit(VideoTaskStore& store,
                                                                const std::filesystem::path& scope,
                                                                const nlohmann::json& record);

// The body, inside the command's session scope. `decoded` is the request read as a newdance creation
// (none when it does not read as one).
std::expected<nlohmann::json, std::string> submit_saved_seedance_task_body(
    const VideoContext& context, const nlohmann::json& request,
    const std::optional<NewdanceVideoGenerationCreateRequest>& decoded);

// The command.
std::expected<nlohmann::json, std::string> submit_saved_seedance_task(
    const VideoContext& context, const nlohmann::json& request,
    const std::optional<NewdanceVideoGenerationCreateRequest>& decoded);

}  // namespace calvisk
