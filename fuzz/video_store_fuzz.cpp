// The local video task store over arbitrary stored bytes, against its rules: a listing keeps the 21
// record keys of every readable record (assets without addresses, "creating" shown as "unknown"), lists
// tombstones by id, counts everything else as damaged, and orders records newest first by their text
// createdAt with the rest after in the order read; a save merges with the stored record so that a
// tombstone, a provider id and a finished state are never lost, and a stored address is kept when the
// new one is empty.
//
// Input: texts separated by NUL bytes: the task to save (JSON), the bytes stored at its record path, and
// more stored record files for the listing.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "fuzz_check.hpp"
#include "fuzz_files.hpp"
#include "video/local_task_store.hpp"

using namespace calvisk;
using nlohmann::json;

namespace {

constexpr std::string_view kKeys[] = {"id",        "taskId",      "prompt",     "model",         "ratio",
                                      "resolution", "duration",   "generateAudio", "watermark",  "seed",
                                      "outputDir", "status",      "createdAt",  "error",         "videoUrl",
                                      "localFilePath", "smartPrompt", "sourceAssets", "generationFailed",
                                      "downloadError"};

bool id_rule(const json* id) {
  if (!id || !id->is_string()) return false;
  const std::string& text = id->get_ref<const std::string&>();
  return !text.empty() && text.size() <= 128 && std::ranges::all_of(text, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool non_empty_text(const json* value) { return value && value->is_string() && !value->get_ref<const std::string&>().empty(); }

std::optional<json> normalised(const json& task) {
  json record = json::object();
  for (const std::string_view key : kKeys) {
    if (const json* value = json_member(task, key)) record[std::string(key)] = *value;
  }
  if (!id_rule(json_member(record, "id")) || !non_empty_text(json_member(record, "model"))) return std::nullopt;
  json assets = json::array();
  const json* given = json_member(task, "assets");
  if (given && given->is_array()) {
    for (const json& asset : *given) {
      const json* kind = json_member(asset, "kind");
      assets.push_back({{"kind", kind ? *kind : json(nullptr)}, {"url", ""}});
    }
  }
  record["assets"] = std::move(assets);
  return record;
}

bool is_true(const json* value) { return value && value->is_boolean() && value->get<bool>(); }

json listing_rule(const std::vector<std::string>& stored) {
  std::vector<json> dated, undated;
  json deleted = json::array();
  bool damaged = false;
  for (const std::string& bytes : stored) {
    auto value = json_parse(bytes);
    if (!value) {
      damaged = true;
      continue;
    }
    if (is_true(json_member(*value, "deleted"))) {
      const json* id = json_member(*value, "id");
      deleted.push_back(id ? *id : json(nullptr));
      continue;
    }
    auto record = normalised(*value);
    if (!record) {
      damaged = true;
      continue;
    }
    if (const json* status = json_member(*record, "status"); status && *status == "creating") {
      (*record)["status"] = "unknown";
      (*record)["error"] = "创建结果未确认，请核对上游任务，勿重复提交";
    }
    const json* created = json_member(*record, "createdAt");
    (created && created->is_string() ? dated : undated).push_back(std::move(*record));
  }
  std::stable_sort(dated.begin(), dated.end(), [](const json& a, const json& b) {
    return a["createdAt"].get_ref<const std::string&>() > b["createdAt"].get_ref<const std::string&>();
  });
  json tasks = json::array();
  for (auto& r : dated) tasks.push_back(std::move(r));
  for (auto& r : undated) tasks.push_back(std::move(r));
  return json{{"deletedIds", deleted}, {"tasks", tasks}, {"warning", damaged ? "部分本地任务记录损坏，其他记录已恢复" : ""}};
}

// What a save leaves at the record path: the new file content, or nullopt when nothing is written.
struct SaveOutcome {
  bool error = false;
  bool result = true;
  std::optional<json> written;
};

SaveOutcome save_rule(const json& task, const std::optional<std::string>& stored) {
  auto record = normalised(task);
  if (!record) return {true, false, std::nullopt};
  if (!stored) return {false, true, *record};
  auto existing = json_parse(*stored);
  if (!existing) return {true, false, std::nullopt};
  if (is_true(json_member(*existing, "deleted"))) return {false, false, std::nullopt};
  const json* stored_id = json_member(*existing, "taskId");
  if (!non_empty_text(stored_id)) return {false, true, *record};
  const json* new_id = json_member(*record, "taskId");
  if (!new_id || *new_id != *stored_id) return {false, true, std::nullopt};
  const json* status = json_member(*existing, "status");
  const bool final = status && (*status == "success" || (*status == "failed" && is_true(json_member(*existing, "generationFailed"))));
  const json* new_status = json_member(*record, "status");
  if (final && (!new_status || new_status->type() != status->type() || *new_status != *status)) return {false, true, std::nullopt};
  for (const char* key : {"videoUrl", "localFilePath"}) {
    const json* kept = json_member(*existing, key);
    if (!non_empty_text(json_member(*record, key)) && kept && !kept->is_null()) (*record)[key] = *kept;
  }
  return {false, true, *record};
}

std::optional<std::string> read_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string_view> parts;
  std::string_view rest = fuzz::as_text(data, size);
  for (;;) {
    const auto [head, tail] = fuzz::split_at_nul(rest);
    parts.push_back(head);
    if (tail.data() == nullptr || parts.size() == 6) break;
    rest = tail;
  }

  // The listing, from the bytes as read.
  LocalTaskFiles files;
  std::vector<std::string> stored;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    stored.emplace_back(parts[i]);
    files.files.push_back({"record-" + std::to_string(i) + ".json", std::string(parts[i])});
  }
  const json listing = local_task_listing(files);
  const json expected_listing = listing_rule(stored);
  FUZZ_CHECK(listing == expected_listing && listing.dump() == expected_listing.dump(), "a listing breaks its rules");

  // A save over the stored bytes (or over no file).
  auto task = json_parse(parts[0]);
  if (!task) return 0;
  const std::filesystem::path scope = fuzz::fresh_folder("scope");
  const json* id = json_member(*task, "id");
  const bool with_file = parts.size() > 1 && id_rule(id);
  std::optional<std::string> before;
  std::filesystem::path path;
  if (id_rule(id)) path = *local_task_record_path(scope, id->get_ref<const std::string&>());
  if (with_file) {
    std::filesystem::create_directories(path.parent_path());
    fuzz::write_bytes(path, parts[1]);
    before = std::string(parts[1]);
  }
  const SaveOutcome expected = save_rule(*task, before);
  auto saved = update_local_video_task(scope, *task);
  FUZZ_CHECK(saved.has_value() == !expected.error, "a save fails or succeeds against its rules");
  if (saved) FUZZ_CHECK(*saved == expected.result, "a save reports a tombstone wrongly");
  if (path.empty()) return 0;
  const auto after = read_file_bytes(path);
  if (expected.written) {
    FUZZ_CHECK(after && *after == json_compact(*expected.written), "a save wrote another record than the merge rules give");
  } else {
    FUZZ_CHECK(after == before, "a save changed a record it must leave alone");
  }
  return 0;
}
