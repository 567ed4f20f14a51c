/*
 * Submits a task the page saved locally, reserving its id first so that a second submission of the
 * same id is refused. submit_saved_seedance_task runs the body in a session. The body validates
 * the request and the record. Then, under the store lock in a blocking body, it refuses an id
 * already on disk, requires a cached copy for every source reference and writes the record as
 * "creating". Only after that does it create the task with the provider, then stores the record
 * again as "queued", or as "unknown" when creation fails.
 */
#include "video/saved_task_submission.hpp"

#include "core/file_queries.hpp"
#include "core/json.hpp"
#include "gateway/video_request_builders.hpp"
#include "history/blocking_body.hpp"
#include "session/session_scope.hpp"
#include "video/created_task_keeper.hpp"
#include "video/newdance_tasks.hpp"
#include "video/reference_cache_paths.hpp"

namespace calvisk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;


// A missing or non-array value counts as 0.
std::size_t array_size(const json* value) { return value != nullptr && value->is_array() ? value->size() : 0; }

// Saves the record under the merge rules; true only when it was written.
bool store_record(VideoTaskStore& store, const fs::path& scope, const json& record) {
  // A lock that cannot be taken and a write that was not done, whether an error or a false from
  // update_local_video_task, both give false, and the caller gets no reason.
  auto hold = store.acquire();
  if (!hold) return false;
  auto saved = update_local_video_task(scope, record);
  return saved && *saved;
}

}  // namespace

std::expected<void, std::string> check_saved_task_before_submit(VideoTaskStore& store, const fs::path& scope,
                                                                const json& record) {
  // The lock is held from the existence check through the write at the end, so two submissions of
  // one id cannot both pass the check.
  auto hold = store.acquire();
  if (!hold) return std::unexpected(std::move(hold.error()));
  const json* id = json_member(record, "id");
  auto path = local_task_record_path(scope, id && id->is_string() ? id->get_ref<const std::string&>() : "");
  if (!path) return std::unexpected(std::move(path.error()));
  // A record or a tombstone of this id: it was submitted before (or is being submitted right now).
  if (exists_at(*path)) return std::unexpected(std::string(kSavedTaskAlreadySubmitted));
  const json* assets = json_member(record, "assets");
  const json* sources = json_member(record, "sourceAssets");
  // Example: two assets with one sourceAsset, or with none, fail here. A record with no assets
  // passes, and each source it does list still needs its copy.
  if (array_size(assets) > 0 && (sources == nullptr || !sources->is_array() || sources->size() != assets->size())) {
    return std::unexpected(std::string(kSavedTaskReferencesMissing));
  }
  if (sources != nullptr && sources->is_array()) {
    for (const json& source : *sources) {
      const json* source_id = json_member(source, "sourceId");
      // A missing or non-string sourceId fails the id check rather than the file check.
      auto copy = reference_asset_path(scope, source_id && source_id->is_string()
                                                  ? source_id->get_ref<const std::string&>()
                                                  : std::string_view());
      if (!copy) return std::unexpected(std::move(copy.error()));
      // Only the presence of the file is checked here; whether the copy still matches its id shows
      // only when it is read for upload.
      if (!is_regular_file_at(*copy)) return std::unexpected(std::string(kReferenceCopyMissing));
    }
  }
  if (!write_json_file(*path, record)) return std::unexpected(std::string(kSavedTaskRecordNotWritable));
  return {};
}

std::expected<json, std::string> submit_saved_seedance_task_body(
    const VideoContext& context, const json& request, const std::optional<NewdanceVideoGenerationCreateRequest>& decoded) {
  auto scope = video_task_scope_dir(&context.folders, context.store);
  if (!scope) return std::unexpected(std::move(scope.error()));
  if (!decoded) return std::unexpected(std::string(kSavedTaskRequestInvalid));
  // The provider body is built only to validate the decoded request, and is then discarded.
  if (auto body = build_newdance_video_request(*decoded); !body) return std::unexpected(std::move(body.error()));
  const json* local_task = json_member(request, "localTask");
  auto record = validate_local_task_record(local_task ? *local_task : json(nullptr));
  if (!record) return std::unexpected(std::move(record.error()));
  // Example: three decoded assets need exactly three sourceAssets in the record.
  if (array_size(json_member(*record, "sourceAssets")) != decoded->assets.size()) {
    return std::unexpected(std::string(kSavedTaskReferencesMissing));
  }
  (*record)["status"] = "creating";
  (*record)["taskId"] = "";

  VideoTaskStore& store = context.task_store ? *context.task_store : video_task_store();
  // The check writes this "creating" record, so a run that stops before the next store leaves that
  // state on disk. The closure holds its own copies of scope and record as they stand here.
  auto checked = run_blocking_body([&store, scope = *scope, record = *record]() -> std::expected<bool, std::string> {
    if (auto check = check_saved_task_before_submit(store, scope, record); !check) {
      return std::unexpected(std::move(check.error()));
    }
    return true;
  });
  if (!checked) {
    // A blocking body that failed as a task gets kSavedTaskCheckInterrupted; otherwise the check's
    // own text is passed on.
    return std::unexpected(checked.error().task_failed ? std::string(kSavedTaskCheckInterrupted)
                                                       : std::move(checked.error().text));
  }

  // A session run of its own, nested in the command's: the same creation as the plain create command.
  SessionCreation creation =
      run_creation_session(context.store, [&] { return submit_newdance_video_task(context, *decoded); });
  auto& created = creation.result;
  if (!created) {
    (*record)["status"] = "unknown";
    (*record)["error"] = kLocalTaskCreationUnconfirmed;
    // The provider made the task before a session change withdrew the answer: its id lets the user find
    // the paid task. Only into this record when it belongs to the account that made the task.
    if (creation.withdrawn && video_task_scope_dir_for(&context.folders, *creation.creator) == *scope) {
      if (const json* id = json_member(*creation.withdrawn, "id")) (*record)["taskId"] = *id;
    }
    // Its outcome is not the answer's business: the "creating" record says as much when this fails.
    (void)run_blocking_body([&store, scope = *scope, record = *record]() -> std::expected<bool, std::string> {
      return store_record(store, scope, record);
    });
    return created;
  }
  // A reply without an id stores a null taskId, still with status "queued".
  const json* id = json_member(*created, "id");
  (*record)["taskId"] = id ? *id : json(nullptr);
  (*record)["status"] = "queued";
  auto stored = run_blocking_body([&store, scope = *scope, record = *record]() -> std::expected<bool, std::string> {
    return store_record(store, scope, record);
  });
  json answer = std::move(*created);
  answer["task"] = *record;
  // An empty warning means the queued record was stored. When storing fails, the created task is
  // still answered, with the warning.
  answer["persistenceWarning"] = stored && *stored ? std::string() : std::string(kSavedTaskPersistenceWarning);
  return answer;
}

std::expected<json, std::string> submit_saved_seedance_task(const VideoContext& context, const json& request,
                                                            const std::optional<NewdanceVideoGenerationCreateRequest>& decoded) {
  return run_in_session(context.store, [&] { return submit_saved_seedance_task_body(context, request, decoded); });
}

}  // namespace calvisk
