#pragma once
// The command "video_local_tasks": the signed-in account's scope is resolved, a save or delete meant for
// another account's scope is refused without touching the store, and the store action runs on the
// blocking pool, all inside the session scope.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "video/local_task_store.hpp"
#include "video/video_context.hpp"

namespace calvisk {

inline constexpr std::string_view kLocalTaskScopeChanged = "登录账号已变更，请重新打开视频工作区";
inline constexpr std::string_view kLocalTaskActionInterrupted = "本地任务操作中断";

// The body; runs inside a session scope.
std::expected<nlohmann::json, std::string> run_local_video_task_action(const VideoContext& context,
                                                                       const nlohmann::json& request,
                                                                       const LocalTaskReferenceActions& actions = {});

// The command.
std::expected<nlohmann::json, std::string> video_local_tasks(const VideoContext& context,
                                                             const nlohmann::json& request,
                                                             const LocalTaskReferenceActions& actions = {});

}  // namespace calvisk
