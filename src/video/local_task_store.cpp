/*
 * Keeps one JSON record per local video task inside an account's scope folder and turns the
 * records into a listing. Saves go through update_local_video_task, which merges an incoming
 * record with the stored one, while deletion replaces a record with a tombstone. A listing reads
 * every record file under the store lock, then classifies the files in parallel as damaged,
 * tombstone or task, and sorts the tasks newest first. run_local_task_store_action is the entry
 * point for the actions and decides how long the lock is held for each of them.
 */
#include "video/local_task_store.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <system_error>

#include "core/file_queries.hpp"
#include "core/file_reading.hpp"
#include "core/json.hpp"
#include "core/parallel_ranges.hpp"
#include "core/text.hpp"
#include "history/file_writer.hpp"
#include "session/session_store.hpp"
#include "video/reference_cache.hpp"

namespace calvisk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The record's keys other than "assets", in table order.
constexpr std::array<std::string_view, 20> kRecordKeys{
    "id",        "taskId",    "prompt",    "model",         "ratio",          "resolution", "duration",
    "generateAudio", "watermark", "seed",   "outputDir",     "status",         "createdAt",  "error",
    "videoUrl",  "localFilePath", "smartPrompt", "sourceAssets", "generationFailed", "downloadError"};


// False for a missing member or for any non-boolean value, so "true" as text does not count.
bool is_true(const json* value) { return value != nullptr && value->is_boolean() && value->get<bool>(); }

bool is_text(const json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

// A missing member, a non-string or an empty string all give false.
bool non_empty_text(const json* value) {
  return value != nullptr && value->is_string() && !value->get_ref<const std::string&>().empty();
}

// Same JSON value, absent counting as a value of its own.
bool same_value(const json* a, const json* b) {
  // Two absent members are equal, and an absent member never equals a present one, even a null.
  if (a == nullptr || b == nullptr) return a == b;
  // Values of different JSON types match only when both are numbers, so an integer 5 equals a
  // float 5.0, while "5" never equals 5.
  return a->type() == b->type() ? *a == *b : (a->is_number() && b->is_number() && *a == *b);
}

// Final means "success", or "failed" with generationFailed true; a "failed" record without that
// flag can still be moved on by a later save.
bool is_final(const json& record) {
  const json* status = json_member(record, "status");
  return is_text(status, "success") || (is_text(status, "failed") && is_true(json_member(record, "generationFailed")));
}

}  // namespace

// A lock that a holder left broken by an exception fails here with kLocalTaskStoreBroken instead
// of being taken.
std::expected<VideoTaskStore::Hold, std::string> VideoTaskStore::acquire() {
  auto hold = lock_.lock();
  if (!hold) return std::unexpected(std::string(kLocalTaskStoreBroken));
  return std::move(*hold);
}

VideoTaskStore& video_task_store() {
  // Allocated once and never deleted, so its lifetime does not end with static destruction.
  static VideoTaskStore* const store = new VideoTaskStore();
  return *store;
}

std::string video_task_scope_id(const SessionState& session) {
  // Every trailing "/" is stripped, so a server address ending in one or two slashes gives the
  // same scope id as the bare address. The newline keeps the server and the user id apart inside
  // the hashed text.
  std::string_view server = session.account_base_url;
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  return sha256_hex(std::string(server) + "\n" + session.user_id);
}

std::expected<fs::path, std::string> video_task_scope_dir_for(const Folders* folders, const SessionState& session) {
  if (folders == nullptr) return std::unexpected(std::string(kAppNotReady));
  const fs::path local = folders->local_data();
  if (local.empty()) return std::unexpected(std::string(kLocalDataFolderUnavailable));
  return local / std::string(kVideoTasksFolder) / video_task_scope_id(session);
}

std::expected<fs::path, std::string> video_task_scope_dir(const Folders* folders, SessionStore& store) {
  auto session = current_session_snapshot(store);
  if (!session) return std::unexpected(std::move(session.error()));
  return video_task_scope_dir_for(folders, *session);
}

// The length is counted in bytes, and only ASCII letters, digits, "_" and "-" pass, so an empty
// id, an id of 129 characters or one containing "." or "/" is refused.
bool is_local_task_id(std::string_view id) {
  if (id.empty() || id.size() > kLocalTaskIdMaxChars) return false;
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// The id check keeps the file name free of separators and dots, so every record path stays inside
// the scope's records folder.
std::expected<fs::path, std::string> local_task_record_path(const fs::path& scope, std::string_view id) {
  if (!is_local_task_id(id)) return std::unexpected(std::string(kLocalTaskIdInvalid));
  return scope / std::string(kLocalTaskRecordsFolder) / (std::string(id) + ".json");
}

namespace {

bool is_record_key(const std::string& key) {
  return std::ranges::find(kRecordKeys, std::string_view(key)) != kRecordKeys.end();
}

// The stored form of a task the page or a file gives: the record's own keys, assets without their relay
// addresses. A parsed file that is not needed afterwards is taken as it is, its members kept in place.
std::expected<json, std::string> take_local_task_record(json&& task) {
  // A task that is not an object fails before anything is touched.
  if (!task.is_object()) return std::unexpected(std::string(kLocalTaskRecordInvalid));
  auto& members = task.get_ref<json::object_t&>();
  json given_assets;
  // The assets are taken out first, because "assets" is not in kRecordKeys and the erase below
  // would drop them.
  if (auto it = members.find("assets"); it != members.end()) given_assets = std::move(it->second);
  // The id and the model are checked only after the erase, against the keys that remain.
  std::erase_if(members, [](const auto& member) { return !is_record_key(member.first); });
  const json* id = json_member(task, "id");
  const json* model = json_member(task, "model");
  if (id == nullptr || !id->is_string() || !is_local_task_id(id->get_ref<const std::string&>()) ||
      !non_empty_text(model)) {
    return std::unexpected(std::string(kLocalTaskRecordInvalid));
  }
  // Relay addresses are never stored: a resubmission builds them again from the cached references.
  json assets = json::array();
  // A missing or non-array "assets" becomes an empty array. Each entry keeps only its kind, and a
  // non-object entry or one without "kind" gets null, so [{"kind":"image","url":"x"}, 3] becomes
  // [{"kind":"image","url":""}, {"kind":null,"url":""}].
  if (given_assets.is_array()) {
    for (json& asset : given_assets) {
      json* kind = asset.is_object() ? &asset : nullptr;
      if (kind != nullptr) {
        auto found = asset.find("kind");
        kind = found != asset.end() ? &*found : nullptr;
      }
      assets.push_back({{"kind", kind ? std::move(*kind) : json(nullptr)}, {"url", ""}});
    }
  }
  members["assets"] = std::move(assets);
  return std::move(task);
}

}  // namespace

std::expected<json, std::string> validate_local_task_record(const json& task) {
  // The caller's task is copied first, since take_local_task_record consumes its input.
  return take_local_task_record(json(task));
}

std::expected<json, std::string> read_json_file(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(bytes.error().system_text());
  return json_parse(*bytes);
}

std::expected<void, std::string> write_json_file(const fs::path& path, const json& value) {
  // A task record, not an image: its failures say so.
  static constexpr FileWriterTexts kRecordTexts{kCreateTaskFolderFailed, kCreateTaskTempFailed, kWriteTaskTempFailed,
                                                kCommitTaskTempFailed};
  return write_file_with_parents(path, json_compact(value), kRecordTexts);
}

std::expected<LocalTaskFiles, std::string> read_local_task_files(const fs::path& scope) {
  LocalTaskFiles out;
  const fs::path records = scope / std::string(kLocalTaskRecordsFolder);
  std::error_code error;
  (void)fs::status(records, error);
  // Any failure to query the records folder, its absence included, gives an empty set of files
  // instead of an error.
  if (error) return out;  // a scope that never saved a task
  fs::directory_iterator it(records, error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    const fs::directory_entry& entry = *it;
    std::error_code kind_error;
    // symlink_status does not follow links, so symbolic links are skipped along with every other
    // non-regular entry. An entry whose type cannot be read is skipped too.
    if (entry.symlink_status(kind_error).type() != fs::file_type::regular) continue;
    if (entry.path().extension() != ".json") continue;
    auto bytes = read_file(entry.path());
    // A file that cannot be read is kept with its error text, so it is listed as damaged instead
    // of failing the whole listing.
    out.files.push_back({entry.path(), bytes ? std::expected<std::string, std::string>(std::move(*bytes))
                                             : std::unexpected(bytes.error().system_text())});
  }
  // An error while iterating the folder fails the whole read, even after some files were
  // collected.
  if (error) return std::unexpected(error.message());
  return out;
}

namespace {

// What one record file adds to a listing.
struct ListedFile {
  enum class Kind { Damaged, Tombstone, Task };
  Kind kind = Kind::Damaged;
  json value;  // the tombstone's id, or the normalised record
};

// An unreadable file, unparsable bytes or a record without a valid id and model all stay Damaged.
// Any file with "deleted": true is a tombstone, and its id, or null when it has none, is listed.
ListedFile list_file(const LocalTaskFile& file) {
  ListedFile out;
  if (!file.bytes) return out;
  auto value = json_parse(*file.bytes);
  if (!value) return out;
  if (is_true(json_member(*value, "deleted"))) {
    const auto id = value->find("id");
    out.kind = ListedFile::Kind::Tombstone;
    out.value = id != value->end() ? std::move(*id) : json(nullptr);
    return out;
  }
  auto record = take_local_task_record(std::move(*value));
  if (!record) return out;
  // Shown as unknown so that nobody submits it again unchecked; the file keeps "creating".
  if (is_text(json_member(*record, "status"), "creating")) {
    (*record)["status"] = "unknown";
    (*record)["error"] = kLocalTaskCreationUnconfirmed;
  }
  out.kind = ListedFile::Kind::Task;
  out.value = std::move(*record);
  return out;
}

// Below this many files one thread parses them all; above it the parsing is shared out in ranges.
constexpr std::size_t kFilesPerParser = 1024;
constexpr unsigned kMostParsers = 4;

// The vector is sized up front and each range writes only its own indexes, so the result keeps
// directory order.
std::vector<ListedFile> list_files(const LocalTaskFiles& files) {
  const std::size_t count = files.files.size();
  std::vector<ListedFile> listed(count);
  const auto run = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) listed[i] = list_file(files.files[i]);
  };
  run_ranges_in_parallel(count, kFilesPerParser, kMostParsers, run);
  return listed;
}

}  // namespace

json local_task_listing(const LocalTaskFiles& files) {
  std::vector<ListedFile> listed = list_files(files);
  json tasks = json::array();
  json deleted = json::array();
  bool damaged = false;
  // Each task with its createdAt text (null when it has none) for the sort, in directory order.
  std::vector<std::pair<const std::string*, json*>> order;
  // The pointers in order point into listed, which is not resized from here on, so they stay valid
  // until the records are moved out below.
  for (ListedFile& file : listed) {
    switch (file.kind) {
      case ListedFile::Kind::Damaged: damaged = true; break;
      case ListedFile::Kind::Tombstone: deleted.push_back(std::move(file.value)); break;
      case ListedFile::Kind::Task: {
        const json* created = json_member(file.value, "createdAt");
        order.emplace_back(created != nullptr && created->is_string() ? &created->get_ref<const std::string&>() : nullptr,
                           &file.value);
        break;
      }
    }
  }
  // Newest first; records without a createdAt text after them, in directory order.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    // A record with a createdAt text comes before any record without one.
    if ((a.first != nullptr) != (b.first != nullptr)) return a.first != nullptr;
    if (a.first == nullptr) return false;
    // The texts are compared by bytes in descending order, so "B" comes before "A". stable_sort
    // keeps directory order among equal texts.
    return *a.first > *b.first;
  });
  auto& list = tasks.get_ref<json::array_t&>();
  list.reserve(order.size());
  for (const auto& [created, record] : order) list.push_back(std::move(*record));
  return json{{"tasks", std::move(tasks)},
              {"deletedIds", std::move(deleted)},
              {"warning", damaged ? std::string(kLocalTaskListingDamaged) : std::string()}};
}

// Reads and lists in one step, so the caller must hold the store lock for the whole call.
std::expected<json, std::string> load_local_video_tasks(const fs::path& scope) {
  auto files = read_local_task_files(scope);
  if (!files) return std::unexpected(std::move(files.error()));
  return local_task_listing(*files);
}

std::expected<bool, std::string> update_local_video_task(const fs::path& scope, const json& task) {
  auto record = validate_local_task_record(task);
  if (!record) return std::unexpected(std::move(record.error()));
  auto path = local_task_record_path(scope, (*record)["id"].get_ref<const std::string&>());
  if (!path) return std::unexpected(std::move(path.error()));
  auto write = [&](const json& value) -> std::expected<bool, std::string> {
    if (auto written = write_json_file(*path, value); !written) return std::unexpected(std::move(written.error()));
    return true;
  };
  // A task with no stored file is written as given.
  if (!exists_at(*path)) return write(*record);
  // A damaged record is never overwritten by a save: its failure is the answer.
  auto existing = read_json_file(*path);
  // An unreadable or unparsable stored file fails the save and is left untouched.
  if (!existing) return std::unexpected(std::move(existing.error()));
  // A tombstone is never overwritten, so a deleted task stays deleted.
  if (is_true(json_member(*existing, "deleted"))) return false;
  const json* stored_id = json_member(*existing, "taskId");
  // A stored record without a provider id is replaced whole.
  if (!non_empty_text(stored_id)) return write(*record);
  // A task, once it has a provider id, keeps it.
  if (!same_value(json_member(*record, "taskId"), stored_id)) return true;
  // A finished task is not moved back.
  if (is_final(*existing) && !same_value(json_member(*record, "status"), json_member(*existing, "status"))) return true;
  // An incoming record with no videoUrl or localFilePath text keeps the stored value of that key.
  // For example, a stored localFilePath survives a save whose localFilePath is "".
  for (const char* key : {"videoUrl", "localFilePath"}) {
    const json* stored = json_member(*existing, key);
    if (!non_empty_text(json_member(*record, key)) && stored != nullptr && !stored->is_null()) (*record)[key] = *stored;
  }
  return write(*record);
}

std::expected<json, std::string> run_local_task_store_action(VideoTaskStore& store, const fs::path& scope,
                                                             const std::string& scope_id, const json& request) {
  const json* action_value = json_member(request, "action");
  const std::string action = action_value && action_value->is_string() ? action_value->get<std::string>() : "";
  // A reference import runs before the lock is taken, because it acquires the lock only for its
  // own writes.
  if (action == "cacheReference") return import_reference_asset(store, scope, request);
  auto acquired = store.acquire();
  if (!acquired) return std::unexpected(std::move(acquired.error()));
  // The optional lets the "list" branch release the lock early; every other branch holds it until
  // it returns.
  std::optional<VideoTaskStore::Hold> hold(std::move(*acquired));

  if (action == "list") {
    auto files = read_local_task_files(scope);
    // Parsing, checking and sorting need no lock: only the reading of the files does.
    hold.reset();
    if (!files) return std::unexpected(std::move(files.error()));
    json listing = local_task_listing(*files);
    // The listing carries the scope id; run_local_video_task_action refuses a later save or delete
    // that names a different one.
    listing["scopeId"] = scope_id;
    return listing;
  }
  if (action == "save") {
    const json* tasks = json_member(request, "tasks");
    if (tasks == nullptr || !tasks->is_array()) return std::unexpected(std::string(kLocalTaskListInvalid));
    // Each task is saved on its own, so a list with an invalid task saves the tasks before it and
    // then fails.
    for (const json& task : *tasks) {
      // A tombstone (false) is no failure; the first error ends the action, earlier saves stay.
      if (auto saved = update_local_video_task(scope, task); !saved) return std::unexpected(std::move(saved.error()));
    }
    return json{{"saved", true}};
  }
  if (action == "delete") {
    const json* id_value = json_member(request, "id");
    const std::string id = id_value && id_value->is_string() ? id_value->get<std::string>() : "";
    auto path = local_task_record_path(scope, id);
    if (!path) return std::unexpected(std::move(path.error()));
    // The tombstone is written whether or not a record exists, after the id passed
    // local_task_record_path.
    if (auto written = write_json_file(*path, json{{"deleted", true}, {"id", id}}); !written) {
      return std::unexpected(std::move(written.error()));
    }
    return json{{"deleted", true}};
  }
  // Any other action, an empty one included, is refused only after the lock has been taken.
  return std::unexpected(std::string(kLocalTaskActionInvalid));
}

}  // namespace calvisk
