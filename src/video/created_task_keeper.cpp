/*
 * Runs a task creation inside a session and, when the session run ends in an error although the
 * body itself produced an answer, keeps that answer as a local task record under the scope of the
 * session that was innermost while the body ran. run_creation_session captures the answer and that
 * scope, and run_creation_in_session builds the record from them, writes it, and returns the
 * session run's own result unchanged.
 */
#include "video/created_task_keeper.hpp"

#include <optional>

#include "history/blocking_body.hpp"
#include "video/local_task_store.hpp"
#include "video/video_task_common.hpp"

namespace calvisk {

SessionCreation run_creation_session(SessionStore& store, const SessionBody& body) {
  std::optional<SessionState> creator;
  std::optional<nlohmann::json> created;
  auto result = run_in_session(store, [&]() -> std::expected<nlohmann::json, std::string> {
    // Read inside the callback, so the scope is the one active while the body runs and not
    // whatever is current after run_in_session returns.
    creator = innermost_session_scope();
    auto answer = body();
    if (answer) created = *answer;
    return answer;
  });
  // A successful result, or a body that failed by itself, keeps nothing; only an error from the
  // session run around a successful answer counts as withdrawn.
  if (result || !created || !creator) return SessionCreation{std::move(result), std::nullopt, std::nullopt};
  return SessionCreation{std::move(result), std::move(created), std::move(creator)};
}

std::expected<nlohmann::json, std::string> run_creation_in_session(const VideoContext& context,
                                                                   const SessionBody& body,
                                                                   const CreatedTaskFields& fields) {
  SessionCreation creation = run_creation_session(context.store, body);
  if (!creation.withdrawn) return std::move(creation.result);
  auto result = std::move(creation.result);

  auto scope = video_task_scope_dir_for(&context.folders, *creation.creator);
  auto id = random_uuid();
  // Without a scope directory or a fresh id no record is written, and the caller still gets the
  // session's result.
  if (!scope || !id) return result;
  nlohmann::json record = fields(*creation.withdrawn);
  // Set after `fields`, so these four keys replace anything the field builder put under the same
  // names.
  record["id"] = *id;
  record["status"] = "unknown";
  record["error"] = kLocalTaskCreationUnconfirmed;
  record["createdAt"] = iso_utc_millis(context.clock.system_now());
  VideoTaskStore& store = context.task_store ? *context.task_store : video_task_store();
  // The record is kept whatever the page hears; a failure to write it cannot change the answer either.
  (void)run_blocking_body([&store, scope = *scope, record]() -> std::expected<bool, std::string> {
    auto hold = store.acquire();
    if (!hold) return std::unexpected(std::move(hold.error()));
    return update_local_video_task(scope, record);
  });
  return result;
}

}  // namespace calvisk
