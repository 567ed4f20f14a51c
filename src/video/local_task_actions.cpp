#include "video/local_task_actions.hpp"

#include "history/blocking_body.hpp"
#include "session/session_scope.hpp"

namespace calvisk {
namespace {

using nlohmann::json;

std::string text_member(const json& request, const char* key) {
  if (!request.is_object()) return {};
  const auto it = request.find(key);
  return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::expected<json, std::string> run_local_video_task_action(const VideoContext& context, const json& request,
                                                             const LocalTaskReferenceActions& actions) {
  auto scope = video_task_scope_dir(&context.folders, context.store);
  if (!scope) return std::unexpected(std::move(scope.error()));
  const std::string scope_id = scope->filename().string();
  const std::string action = text_member(request, "action");
  if (action == "save" || action == "delete") {
    const json* given = request.is_object() && request.contains("scopeId") ? &request["scopeId"] : nullptr;
    if (given == nullptr || !given->is_string() || given->get_ref<const std::string&>() != scope_id) {
      return std::unexpected(std::string(kLocalTaskScopeChanged));
    }
  }
  if (action == "uploadReference") {
    if (!actions.upload_reference) return std::unexpected(std::string(kLocalTaskActionInvalid));
    return actions.upload_reference(*scope, request);
  }
  VideoTaskStore& store = context.task_store ? *context.task_store : video_task_store();
  auto done = run_blocking_body([&store, scope = *scope, scope_id, request, actions] {
    return run_local_task_store_action(store, scope, scope_id, request, actions);
  });
  if (!done) {
    return std::unexpected(done.error().task_failed ? std::string(kLocalTaskActionInterrupted)
                                                    : std::move(done.error().text));
  }
  return std::move(*done);
}

std::expected<json, std::string> video_local_tasks(const VideoContext& context, const json& request,
                                                   const LocalTaskReferenceActions& actions) {
  return run_in_session(context.store, [&] { return run_local_video_task_action(context, request, actions); });
}

}  // namespace calvisk
