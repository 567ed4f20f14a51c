#pragma once
// The local video task store: one JSON record per task in the signed-in account's scope folder
// ("video-tasks/<scope id>/records/<id>.json" under the local data folder), written compact with sorted
// keys through the history's file writer, so a reader sees the old or the new whole record. Deleting
// writes a permanent tombstone. Saving merges with what is stored so that a provider id, once known, and
// a finished state are never lost.
//
// One process-wide lock serialises every action on task files of any scope. A listing holds it while it
// reads the record files and releases it before it parses, checks and sorts them.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/guarded.hpp"
#include "platform/folders.hpp"
#include "session/session_state.hpp"

namespace calvisk {

class SessionStore;

inline constexpr std::string_view kVideoTasksFolder = "video-tasks";
inline constexpr std::string_view kLocalTaskRecordsFolder = "records";
inline constexpr std::size_t kLocalTaskIdMaxChars = 128;

inline constexpr std::string_view kAppNotReady = "应用尚未初始化";
inline constexpr std::string_view kLocalDataFolderUnavailable = "无法读取本地数据目录";
inline constexpr std::string_view kLocalTaskStoreBroken = "本地任务存储不可用";
inline constexpr std::string_view kLocalTaskActionInvalid = "本地任务操作无效";
inline constexpr std::string_view kLocalTaskListInvalid = "任务列表无效";
inline constexpr std::string_view kLocalTaskIdInvalid = "本地任务ID无效";
inline constexpr std::string_view kLocalTaskRecordInvalid = "本地任务记录缺少ID或模型";
inline constexpr std::string_view kLocalTaskListingDamaged = "部分本地任务记录损坏，其他记录已恢复";
inline constexpr std::string_view kLocalTaskCreationUnconfirmed = "创建结果未确认，请核对上游任务，勿重复提交";
// Heads of a failed record write, each followed by the folder or file and the system's text.
inline constexpr std::string_view kCreateTaskFolderFailed = "创建本地任务目录失败 ";
inline constexpr std::string_view kCreateTaskTempFailed = "创建本地任务临时文件失败 ";
inline constexpr std::string_view kWriteTaskTempFailed = "写入本地任务临时文件失败 ";
inline constexpr std::string_view kCommitTaskTempFailed = "提交本地任务记录失败 ";

// The process-wide store lock; a holder that ended by an exception leaves it broken.
class VideoTaskStore {
 public:
  struct Unit {};
  using Hold = Guarded<Unit>::Guard;

  // kLocalTaskStoreBroken when broken.
  std::expected<Hold, std::string> acquire();
  void break_for_test() { lock_.break_for_test(); }

 private:
  Guarded<Unit> lock_;
};

VideoTaskStore& video_task_store();

// Lower-case hex SHA-256 of the account server address (trailing "/" removed), "\n" and the user id.
std::string video_task_scope_id(const SessionState& session);

// The scope folder of a session (not created); kAppNotReady without folders, kLocalDataFolderUnavailable
// when there is no local data folder.
std::expected<std::filesystem::path, std::string> video_task_scope_dir_for(const Folders* folders,
                                                                         const SessionState& session);
// The same for the current session (its snapshot's failure texts first).
std::expected<std::filesystem::path, std::string> video_task_scope_dir(const Folders* folders, SessionStore& store);

// 1 to 128 ASCII letters, digits, "_" and "-".
bool is_local_task_id(std::string_view id);

std::expected<std::filesystem::path, std::string> local_task_record_path(const std::filesystem::path& scope,
                                                                         std::string_view id);

// The 21 keys of a record, those present in the input (null kept); assets with every url emptied. Fails
// with kLocalTaskRecordInvalid without a valid id or a non-empty model.
std::expected<nlohmann::json, std::string> validate_local_task_record(const nlohmann::json& task);

// The parsed file, or the read or parse failure's own text.
std::expected<nlohmann::json, std::string> read_json_file(const std::filesystem::path& path);
// Compact, keys in byte order, through the history's file writer, with the task record's own failure texts.
std::expected<void, std::string> write_json_file(const std::filesystem::path& path, const nlohmann::json& value);

// The bytes of the record files of a scope, in directory order, as read under the store lock.
struct LocalTaskFile {
  std::filesystem::path path;
  std::expected<std::string, std::string> bytes;
};
struct LocalTaskFiles {
  std::vector<LocalTaskFile> files;
};
std::expected<LocalTaskFiles, std::string> read_local_task_files(const std::filesystem::path& scope);

// {deletedIds, tasks, warning} from the files read: tombstones, normalised records ("creating" shown as
// "unknown" with its warning), newest createdAt first.
nlohmann::json local_task_listing(const LocalTaskFiles& files);

// Both steps in one, for a caller that holds the lock.
std::expected<nlohmann::json, std::string> load_local_video_tasks(const std::filesystem::path& scope);

// Saves one task under the merge rules; false only when the stored file is a tombstone.
std::expected<bool, std::string> update_local_video_task(const std::filesystem::path& scope,
                                                         const nlohmann::json& task);

// One store action ("list", "save", "delete", "cacheReference") under the store lock; an import of a
// reference takes it only for its writes (see reference_cache.hpp).
std::expected<nlohmann::json, std::string> run_local_task_store_action(VideoTaskStore& store,
                                                                       const std::filesystem::path& scope,
                                                                       const std::string& scope_id,
                                                                       const nlohmann::json& request);

}  // namespace calvisk
