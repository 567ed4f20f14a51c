/*
 * Runs the "video_local_tasks" actions for the signed-in account's scope folder, whose last path
 * component serves as the scope id. "save" and "delete" must name that id, "uploadReference" loads
 * a cached reference on the blocking pool and uploads it through the relay, and every other action
 * goes to run_local_task_store_action on the blocking pool. The context's own task store is used
 * when it has one, otherwise the process-wide store.
 */
#include "video/local_task_actions.hpp"

#include "history/blocking_body.hpp"
#include "session/session_scope.hpp"
#include "video/reference_cache.hpp"
#include "video/reference_relay.hpp"

namespace calvisk {
namespace {

using nlohmann::json;

// Returns an empty string for a non-object request, a missing key or a non-string value, so a
// missing "action" becomes an empty action.
std::string text_member(const json& request, const char* key) {
  if (!request.is_object()) return {};
  const auto it = request.find(key);
  return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::expected<json, std::string> upload_cached_reference(const VideoContext& context, const std::filesystem::path& scope,
                                                         const json& request) {
  const VideoProviderSettings& settings = context.provider_settings();
  // The scope, the source id and the settings are captured by copy, so the blocking body owns
  // everything it reads even if this call is abandoned.
  auto loaded = run_blocking_body([scope, source_id = text_member(request, "sourceId"), settings] {
    return load_reference_for_upload(scope, source_id, settings);
  });
  if (!loaded) {
    // A task that failed to finish gets the fixed interruption text; otherwise the loader's own
    // error text is passed on.
    return std::unexpected(loaded.error().task_failed ? std::string(kReferenceReadInterrupted)
                                                      : std::move(loaded.error().text));
  }
  // Another sign-in during the upload is caught by the session scope, which answers only for a session
  // that is still current when the body ends.
  return upload_reference_to_relay(std::move(*loaded), settings);
}

}  // namespace

std::expected<json, std::string> run_local_video_task_action(const VideoContext& context, json request) {
  auto scope = video_task_scope_dir(&context.folders, context.store);
  if (!scope) return std::unexpected(std::move(scope.error()));
  const std::string scope_id = scope->filename().string();
  const std::string action = text_member(request, "action");
  // Only "save" and "delete" are checked: a missing, non-string or different scopeId is refused
  // before the store is touched. "list" and the reference actions pass without it.
  if (action == "save" || action == "delete") {
    const auto given = request.is_object() ? request.find("scopeId") : request.end();
    if (given == request.end() || !given->is_string() || given->get_ref<const std::string&>() != scope_id) {
      return std::unexpected(std::string(kLocalTaskScopeChanged));
    }
  }
  if (action == "uploadReference") return upload_cached_reference(context, *scope, request);
  VideoTaskStore& store = context.task_store ? *context.task_store : video_task_store();
  // The request is moved into the body and the scope is copied, so the body owns what it reads.
  auto done = run_blocking_body([&store, scope = *scope, scope_id, request = std::move(request)] {
    return run_local_task_store_action(store, scope, scope_id, request);
  });
  if (!done) {
    return std::unexpected(done.error().task_failed ? std::string(kLocalTaskActionInterrupted)
                                                    : std::move(done.error().text));
  }
  return std::move(*done);
}

std::expected<json, std::string> video_local_tasks(const VideoContext& context, json request) {
  // The whole action, scope resolution included, runs inside the session scope.
  return run_in_session(context.store, [&] { return run_local_video_task_action(context, std::move(request)); });
}

}  // namespace calvisk
