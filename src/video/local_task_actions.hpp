#pragma once
// The command "video_local_tasks": the signed-in account's scope is resolved, a save or delete meant for
// another account's scope is refused without touching the store, the store action runs on the blocking
// pool, and "uploadReference" reads a cached reference back (without the store lock) and sends it through
// the image relay, all inside the session scope. An upload that outlived its session is not answered.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "video/local_task_store.hpp"
#include "video/video_context.hpp"

namespace calvisk {

inline constexpr std::string_view kLocalTaskScopeChanged = "登录账号已变更，请重新打开视频工作区";
inline constexpr std::string_view kLocalTaskActionInterrupted = "本地任务操作中断";
inline constexpr std::string_view kReferenceReadInterrupted = "参考素材读取中断";

// The body; runs inside a session scope.
// The request is taken whole: a blocking step that outlives an abandoned call still owns what it reads.
std::expected<nlohmann::json, std::string> run_local_video_task_action(const VideoContext& context,
                                                                       nlohmann::json request);

// The command.
std::expected<nlohmann::json, std::string> video_local_tasks(const VideoContext& context,
                                                             nlohmann::json request);

}  // namespace calvisk
