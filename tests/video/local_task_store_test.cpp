// The local task store: scopes, the record file, the listing (tombstones, damaged files, "creating", the
// order), the merge rules of a save, deletion and the store action's dispatch.
#include <gtest/gtest.h>

#include "failure_text.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/file_steps.hpp"
#include "core/json.hpp"
#include "history/file_writer.hpp"
#include "platform/fake/temp_home.hpp"
#include "video/local_task_store.hpp"

namespace calvisk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

json task(std::string id, json extra = json::object()) {
  json t{{"id", std::move(id)}, {"model", "doubao-seedance-1-0-pro"}, {"prompt", "客厅漫游"}};
  for (auto& [key, value] : extra.items()) t[key] = value;
  return t;
}

class LocalTaskStore : public ::testing::Test {
 protected:
  LocalTaskStore() : scope(home.root() / "scope") {}

  fs::path record(const std::string& id) const { return scope / "records" / (id + ".json"); }

  std::expected<json, std::string> act(const json& request) {
    return run_local_task_store_action(store, scope, "scope-id", request);
  }

  TempHome home;
  fs::path scope;
  VideoTaskStore store;
};

TEST(VideoTaskScope, IdAndFolder) {
  SessionState a;
  a.account_base_url = "https://acct.example";
  a.user_id = "1024";
  SessionState slashes = a;
  slashes.account_base_url = "https://acct.example///";
  SessionState other_user = a;
  other_user.user_id = "1025";
  SessionState other_server = a;
  other_server.account_base_url = "https://acct2.example";
  EXPECT_EQ(video_task_scope_id(a), video_task_scope_id(slashes));
  EXPECT_NE(video_task_scope_id(a), video_task_scope_id(other_user));
  EXPECT_NE(video_task_scope_id(a), video_task_scope_id(other_server));
  EXPECT_EQ(video_task_scope_id(a), sha256_hex("https://acct.example\n1024"));

  TempHome home;
  const XdgFolders folders = home.folders();
  auto dir = video_task_scope_dir_for(&folders, a);
  ASSERT_TRUE(dir.has_value()) << dir.error();
  EXPECT_EQ(*dir, folders.local_data() / "video-tasks" / video_task_scope_id(a));
  EXPECT_FALSE(fs::exists(*dir));  // resolving creates nothing
  EXPECT_EQ(test::failure(video_task_scope_dir_for(nullptr, a)), "应用尚未初始化");
}

TEST_F(LocalTaskStore, ANewAccountListsNothing) {
  auto listed = act({{"action", "list"}});
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(*listed, json({{"deletedIds", json::array()}, {"scopeId", "scope-id"}, {"tasks", json::array()},
                           {"warning", ""}}));
}

// A save normalises each task before writing: keys come out sorted and compact, nested objects
// sorted too, and a page-only key (`pageOnly`) is dropped while a null `generationFailed` is kept.
// Each asset keeps only `kind` and `url`, with the url emptied. A non-string kind becomes null,
// and a non-object entry such as 7 becomes {"kind":null,"url":""}.
TEST_F(LocalTaskStore, SavedRecordsAreNormalisedCompactAndSorted) {
  json page_task = task("a1", {{"taskId", ""},
                               {"status", "creating"},
                               {"duration", "5"},
                               {"smartPrompt", {{"b", 1}, {"a", 2}}},
                               {"assets", {{{"kind", "image"}, {"url", "https://oss/1.png"}}, {{"url", "https://oss/2"}}, 7}},
                               {"pageOnly", true},
                               {"generationFailed", nullptr}});
  ASSERT_TRUE(act({{"action", "save"}, {"tasks", {page_task}}}).has_value());
  EXPECT_EQ(read_text(record("a1")),
            R"({"assets":[{"kind":"image","url":""},{"kind":null,"url":""},{"kind":null,"url":""}],)"
            R"("duration":"5","generationFailed":null,"id":"a1","model":"doubao-seedance-1-0-pro","prompt":"客厅漫游",)"
            R"("smartPrompt":{"a":2,"b":1},"status":"creating","taskId":""})");

  // An `assets` value that is not an array, here the string "none", is stored as an empty array
  // rather than refused.
  json no_assets = task("a2", {{"assets", "none"}});
  ASSERT_TRUE(act({{"action", "save"}, {"tasks", {no_assets}}}).has_value());
  EXPECT_EQ(json_parse(read_text(record("a2")))->at("assets"), json::array());
}

// The first listing shows which files are silently skipped with no warning: names not ending in
// lowercase ".json", a folder named like a record, and a symlink even when it points at a valid
// record.
TEST_F(LocalTaskStore, ListingSkipsWhatIsNoRecordAndReportsDamage) {
  ASSERT_TRUE(act({{"action", "save"}, {"tasks", {task("good")}}}).has_value());
  write_text(scope / "records" / "upper.JSON", json_compact(task("upper")));
  fs::create_directories(scope / "records" / "folder.json");
  write_text(scope / "records" / "notes.txt", json_compact(task("notes")));
  fs::create_symlink(record("good"), scope / "records" / "link.json");

  auto clean = act({{"action", "list"}});
  ASSERT_TRUE(clean.has_value()) << clean.error();
  ASSERT_EQ((*clean)["tasks"].size(), 1u);
  EXPECT_EQ((*clean)["tasks"][0]["id"], "good");
  EXPECT_EQ((*clean)["warning"], "");

  // Each of these is a regular ".json" file that fails as a record: truncated JSON, a missing
  // model, an id of 129 characters and a non-object. Each is left out, the good record is still
  // listed, and the warning is set.
  write_text(scope / "records" / "cut.json", R"({"id":"cut","model":"m")");
  write_text(scope / "records" / "nomodel.json", json_compact(json{{"id", "nomodel"}}));
  write_text(scope / "records" / "longid.json", json_compact(task(std::string(129, 'x'))));
  write_text(scope / "records" / "array.json", "[1,2]");
  auto damaged = act({{"action", "list"}});
  ASSERT_TRUE(damaged.has_value()) << damaged.error();
  ASSERT_EQ((*damaged)["tasks"].size(), 1u);
  EXPECT_EQ((*damaged)["tasks"][0]["id"], "good");
  EXPECT_EQ((*damaged)["warning"], "部分本地任务记录损坏，其他记录已恢复");
}

// A tombstone lists its id under `deletedIds`, and one with no id lists null. Sorting by dump
// makes the check independent of directory order: "\"gone\"" sorts before "null" because '"'
// precedes 'n'.
TEST_F(LocalTaskStore, TombstonesAndCreatingRecordsAsListed) {
  write_text(record("gone"), R"({"deleted":true,"id":"gone"})");
  write_text(record("odd"), R"({"deleted":true})");
  ASSERT_TRUE(act({{"action", "save"}, {"tasks", {task("c1", {{"status", "creating"}, {"error", ""}})}}}).has_value());
  auto listed = act({{"action", "list"}});
  ASSERT_TRUE(listed.has_value()) << listed.error();
  json ids = (*listed)["deletedIds"];
  std::sort(ids.begin(), ids.end(), [](const json& a, const json& b) { return a.dump() < b.dump(); });
  EXPECT_EQ(ids, json({"gone", nullptr}));
  ASSERT_EQ((*listed)["tasks"].size(), 1u);
  // A record still marked "creating" is listed as "unknown" with a fixed error replacing its own
  // empty one. The file on disk keeps "creating", so listing rewrites nothing.
  EXPECT_EQ((*listed)["tasks"][0]["status"], "unknown");
  EXPECT_EQ((*listed)["tasks"][0]["error"], "创建结果未确认，请核对上游任务，勿重复提交");
  EXPECT_EQ(json_parse(read_text(record("c1")))->at("status"), "creating");
  EXPECT_EQ((*listed)["warning"], "");
}

// Only a string `createdAt` counts as a date. "late" (05-02) sorts before "early" (05-01) by
// descending string order, and the numeric 17 counts as undated. The undated order is taken from
// `read_local_task_files` rather than assumed, because directory order depends on the filesystem.
TEST_F(LocalTaskStore, ListingOrderNewestFirstThenTheRestInDirectoryOrder) {
  const std::vector<json> tasks{task("none1"), task("early", {{"createdAt", "2024-05-01T08:00:00.000Z"}}),
                                task("number", {{"createdAt", 17}}),
                                task("late", {{"createdAt", "2024-05-02T08:00:00.000Z"}}), task("none2")};
  ASSERT_TRUE(act({{"action", "save"}, {"tasks", tasks}}).has_value());
  auto files = read_local_task_files(scope);
  ASSERT_TRUE(files.has_value()) << files.error();
  std::vector<std::string> unordered;
  for (const auto& file : files->files) {
    const std::string name = file.path.stem();
    if (name == "none1" || name == "number" || name == "none2") unordered.push_back(name);
  }
  auto listed = act({{"action", "list"}});
  ASSERT_TRUE(listed.has_value()) << listed.error();
  std::vector<std::string> order;
  for (const auto& t : (*listed)["tasks"]) order.push_back(t["id"]);
  std::vector<std::string> expected{"late", "early"};
  expected.insert(expected.end(), unordered.begin(), unordered.end());
  EXPECT_EQ(order, expected);
}

// A listing of thousands of files (parsed on several threads) is what the files give one by one, in
// directory order, then sorted newest first with ties and undated records in that order.
void expect_listing_is_the_files_one_by_one(int count) {
  // The files are built in memory, so `local_task_listing` is tested without a disk. By i % 10
  // they are: a tombstone, truncated JSON, a read error, a "creating" task, an undated task, a
  // numeric date, a missing model, and dated tasks with an extra key and odd assets.
  LocalTaskFiles files;
  for (int i = 0; i < count; ++i) {
    const std::string id = "t" + std::to_string(i);
    std::expected<std::string, std::string> bytes;
    switch (i % 10) {
      case 0: bytes = json_compact(json{{"deleted", true}, {"id", id}}); break;
      case 1: bytes = "{\"id\":\"" + id + "\",\"model\":"; break;  // cut short
      case 2: bytes = std::unexpected(std::string("Permission denied")); break;
      // The seconds digit is i % 7, so many records share a date. For i = 3 it is
      // "2024-05-01T08:00:03Z", which exercises ties.
      case 3: bytes = json_compact(task(id, {{"status", "creating"}, {"createdAt", "2024-05-01T08:00:0" + std::to_string(i % 7) + "Z"}})); break;
      case 4: bytes = json_compact(task(id)); break;  // no createdAt
      case 5: bytes = json_compact(task(id, {{"createdAt", i}})); break;
      case 6: bytes = json_compact(json{{"id", id}}); break;  // no model
      default:
        bytes = json_compact(task(id, {{"createdAt", "2024-05-0" + std::to_string(1 + i % 3) + "T08:00:00.000Z"},
                                       {"extra", i},
                                       {"assets", json::array({{{"kind", "image"}, {"url", "https://relay/x"}}, 7})}}));
        break;
    }
    files.files.push_back({"records/" + id + ".json", std::move(bytes)});
  }
  json tasks = json::array();
  json deleted = json::array();
  bool damaged = false;
  // The reference listing is built by listing each file alone and concatenating the results in
  // file order. A parallel listing must therefore equal per-file normalisation with nothing
  // reordered or lost between threads.
  for (const auto& file : files.files) {
    const json one = local_task_listing(LocalTaskFiles{{file}});
    for (const auto& t : one["tasks"]) tasks.push_back(t);
    for (const auto& d : one["deletedIds"]) deleted.push_back(d);
    damaged = damaged || !one["warning"].get<std::string>().empty();
  }
  auto& list = tasks.get_ref<json::array_t&>();
  // This mirrors the store's order. String dates come first, newest first, and `stable_sort` keeps
  // file order for ties and for undated records, including numeric dates.
  std::stable_sort(list.begin(), list.end(), [](const json& a, const json& b) {
    const bool x = a.contains("createdAt") && a["createdAt"].is_string();
    const bool y = b.contains("createdAt") && b["createdAt"].is_string();
    if (x != y) return x;
    return x && a["createdAt"].get<std::string>() > b["createdAt"].get<std::string>();
  });
  // The expected value has no `scopeId`, so `local_task_listing` must yield exactly these three
  // keys. `scopeId` appears only in the action's answer.
  const json expected{{"tasks", tasks}, {"deletedIds", deleted}, {"warning", damaged ? "部分本地任务记录损坏，其他记录已恢复" : ""}};
  std::size_t valid = 0;  // the files of a task: 3, 4, 5, 7, 8 and 9 of every ten
  // Six of every ten files hold a task. For 5,000 that gives 3,000. For 4,099 it is 409 × 6 =
  // 2,454, plus 5 from 4,090–4,098, giving 2,459.
  for (int i = 0; i < count; ++i) valid += i % 10 >= 3 && i % 10 != 6;
  ASSERT_EQ(list.size(), valid);
  EXPECT_EQ(local_task_listing(files).dump(), expected.dump());
}

TEST(LocalTaskListing, ALongListingIsTheFilesOneByOneInOrder) {
  // 4,099 files: four threads, three or two that share them leave a remainder, whose files come last.
  for (const int count : {5'000, 4'099}) {
    SCOPED_TRACE(count);
    expect_listing_is_the_files_one_by_one(count);
  }
}

// Each case: what the disk holds, the task saved, and what the disk holds afterwards (the same text when
// nothing may be written).
TEST_F(LocalTaskStore, MergeRules) {
  struct Case {
    std::string name;
    std::optional<json> stored;
    json saved;
    std::optional<json> after;  // none: the stored bytes stay as they were
  };
  const json done = task("m", {{"taskId", "t1"}, {"status", "success"}, {"localFilePath", "/p/t1.mp4"},
                               {"videoUrl", "https://v/t1.mp4"}});
  // Once a provider id is stored it is fixed. An empty or different id leaves the record
  // untouched, and so does the number 5 against the string "5". Only a record without a provider
  // id is replaced whole, losing its old `videoUrl`.
  const std::vector<Case> cases{
      {"nothing stored", std::nullopt, task("m", {{"taskId", "t1"}}), task("m", {{"taskId", "t1"}, {"assets", json::array()}})},
      {"stored without provider id: replaced whole", task("m", {{"taskId", ""}, {"videoUrl", "https://v/x"}}),
       task("m", {{"taskId", "t1"}, {"status", "queued"}}),
       task("m", {{"taskId", "t1"}, {"status", "queued"}, {"assets", json::array()}})},
      {"an empty id after a stored one", task("m", {{"taskId", "t1"}}), task("m", {{"taskId", ""}}), std::nullopt},
      {"a different id", task("m", {{"taskId", "t1"}}), task("m", {{"taskId", "t2"}}), std::nullopt},
      {"the id as a number elsewhere", task("m", {{"taskId", "5"}}), task("m", {{"taskId", 5}}), std::nullopt},
      {"success is not moved back", done, task("m", {{"taskId", "t1"}, {"status", "running"}}), std::nullopt},
      {"success again keeps the stored file and address", done,
       task("m", {{"taskId", "t1"}, {"status", "success"}, {"localFilePath", ""}, {"videoUrl", nullptr}}),
       task("m", {{"taskId", "t1"}, {"status", "success"}, {"localFilePath", "/p/t1.mp4"},
                  {"videoUrl", "https://v/t1.mp4"}, {"assets", json::array()}})},
      {"a new address wins", task("m", {{"taskId", "t1"}, {"videoUrl", "https://v/old"}}),
       task("m", {{"taskId", "t1"}, {"videoUrl", "https://v/new"}}),
       task("m", {{"taskId", "t1"}, {"videoUrl", "https://v/new"}, {"assets", json::array()}})},
      {"a stored null is not taken", task("m", {{"taskId", "t1"}, {"localFilePath", nullptr}}),
       task("m", {{"taskId", "t1"}, {"status", "running"}}),
       task("m", {{"taskId", "t1"}, {"status", "running"}, {"assets", json::array()}})},
      {"failed but not final", task("m", {{"taskId", "t1"}, {"status", "failed"}, {"generationFailed", false}}),
       task("m", {{"taskId", "t1"}, {"status", "retrying"}}),
       task("m", {{"taskId", "t1"}, {"status", "retrying"}, {"assets", json::array()}})},
      {"failed and final", task("m", {{"taskId", "t1"}, {"status", "failed"}, {"generationFailed", true}}),
       task("m", {{"taskId", "t1"}, {"status", "retrying"}}), std::nullopt},
      {"a tombstone", json{{"deleted", true}, {"id", "m"}}, task("m", {{"taskId", "t1"}}), std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty scope so no record carries over from the previous case.
    fs::remove_all(scope);
    if (c.stored) write_text(record("m"), json_compact(*c.stored));
    const std::string before = c.stored ? read_text(record("m")) : "";
    auto saved = act({{"action", "save"}, {"tasks", {c.saved}}});
    ASSERT_TRUE(saved.has_value()) << c.name << ": " << saved.error();
    // Every case answers {"saved":true}, including those that write nothing, so only the file
    // shows whether a merge was refused.
    EXPECT_EQ(*saved, json({{"saved", true}})) << c.name;
    if (c.after) {
      // `value_or(nullptr)` turns an unparsable record into a failed comparison instead of an
      // exception.
      EXPECT_EQ(json_parse(read_text(record("m"))).value_or(nullptr), *c.after) << c.name;
    } else {
      EXPECT_EQ(read_text(record("m")), before) << c.name;
    }
  }
  // The one case a save reports as not written.
  fs::remove_all(scope);
  write_text(record("m"), R"({"deleted":true,"id":"m"})");
  // Called directly, the update reports false for a tombstoned id, though the action above still
  // answered saved.
  EXPECT_EQ(update_local_video_task(scope, task("m")), false);
}

// A record that does not parse blocks the save with the parser's own error text, and its bytes
// stay as they were.
TEST_F(LocalTaskStore, ADamagedRecordIsNeverOverwrittenBySave) {
  write_text(record("d"), "{not json");
  auto saved = act({{"action", "save"}, {"tasks", {task("d", {{"taskId", "t"}})}}});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(test::failure(saved), json_parse("{not json").error());
  EXPECT_EQ(read_text(record("d")), "{not json");
}

// Tasks are written in order, and the first invalid one stops the save. s1 remains written and is
// not rolled back, while s2 and s3 are never written.
TEST_F(LocalTaskStore, ASaveStopsAtTheFirstBadTask) {
  auto saved = act({{"action", "save"}, {"tasks", {task("s1"), json{{"id", "s2"}}, task("s3")}}});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(test::failure(saved), "本地任务记录缺少ID或模型");
  EXPECT_TRUE(fs::exists(record("s1")));
  EXPECT_FALSE(fs::exists(record("s2")));
  EXPECT_FALSE(fs::exists(record("s3")));
}

// Deleting an id that was never saved still writes a tombstone. A later save answers saved but
// leaves the tombstone byte for byte.
TEST_F(LocalTaskStore, DeleteWritesAPermanentTombstone) {
  auto deleted = act({{"action", "delete"}, {"id", "never-saved"}});
  ASSERT_TRUE(deleted.has_value()) << deleted.error();
  EXPECT_EQ(*deleted, json({{"deleted", true}}));
  EXPECT_EQ(read_text(record("never-saved")), R"({"deleted":true,"id":"never-saved"})");
  EXPECT_EQ(act({{"action", "save"}, {"tasks", {task("never-saved", {{"taskId", "t"}})}}}), json({{"saved", true}}));
  EXPECT_EQ(read_text(record("never-saved")), R"({"deleted":true,"id":"never-saved"})");

  // A path-like id, a dot, an empty string, a non-string and a 129-character id are all refused
  // before any file is touched.
  for (const json& bad : {json("../escape"), json("a.b"), json(""), json(7), json(std::string(129, 'a'))}) {
    auto refused = act({{"action", "delete"}, {"id", bad}});
    ASSERT_FALSE(refused.has_value()) << bad.dump();
    EXPECT_EQ(test::failure(refused), "本地任务ID无效") << bad.dump();
  }
  EXPECT_FALSE(fs::exists(scope / "escape.json"));
  // The refusals created nothing: the records folder holds only the one tombstone.
  EXPECT_EQ(std::distance(fs::directory_iterator(scope / "records"), fs::directory_iterator()), 1);
}

// Action names are matched exactly, so "LIST" is refused. A non-object request is refused the same
// way, and `save` needs `tasks` to be an array.
TEST_F(LocalTaskStore, ActionDispatch) {
  struct Case {
    json request;
    std::string refusal;
  };
  const std::vector<Case> cases{
      {json::object(), "本地任务操作无效"},
      {{{"action", 3}}, "本地任务操作无效"},
      {{{"action", "LIST"}}, "本地任务操作无效"},
      {{{"action", "uploadReference"}}, "本地任务操作无效"},
      {{{"action", "cacheReference"}}, "参考素材为空"},
      {{{"action", "save"}}, "任务列表无效"},
      {{{"action", "save"}, {"tasks", json::object()}}, "任务列表无效"},
      {json::array({"list"}), "本地任务操作无效"},
  };
  for (const auto& c : cases) {
    auto answer = act(c.request);
    ASSERT_FALSE(answer.has_value()) << c.request.dump();
    EXPECT_EQ(test::failure(answer), c.refusal) << c.request.dump();
  }
  // No refused request creates the scope folder.
  EXPECT_FALSE(fs::exists(scope));

  // The reference cache's import answers for the store.
  auto cached = run_local_task_store_action(
      store, scope, "scope-id", {{"action", "cacheReference"}, {"dataUrl", "data:image/png;base64,AA=="}, {"fileName", "a.png"}});
  ASSERT_TRUE(cached.has_value()) << cached.error();
  EXPECT_EQ(*cached, json({{"mime", "image/png"},
                           {"name", "a.png"},
                           {"sourceId", "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"}}));
}

// With the lock broken, every request fails with the same text, even an unknown action that would
// otherwise get the invalid-action refusal. The lock is therefore checked before the request is
// read.
TEST_F(LocalTaskStore, ABrokenLockTouchesNothing) {
  store.break_for_test();
  for (const json& request : {json{{"action", "list"}}, json{{"action", "save"}, {"tasks", {task("x")}}},
                              json{{"action", "delete"}, {"id", "x"}}, json{{"action", "nonsense"}},
                              json{{"action", "cacheReference"}, {"dataUrl", "data:image/png;base64,AA=="}}}) {
    auto answer = act(request);
    ASSERT_FALSE(answer.has_value()) << request.dump();
    EXPECT_EQ(test::failure(answer), "本地任务存储不可用") << request.dump();
  }
  EXPECT_FALSE(fs::exists(scope));
}

// A file where the records folder should be fails the listing with an error instead of giving an
// empty list.
TEST_F(LocalTaskStore, AFolderThatCannotBeEnumeratedFailsTheListing) {
  write_text(scope / "records", "a file where the folder should be");
  auto listed = act({{"action", "list"}});
  ASSERT_FALSE(listed.has_value());
  EXPECT_FALSE(listed.error().empty());
}

TEST_F(LocalTaskStore, AFailedWriteKeepsThePreviousRecord) {
  ASSERT_TRUE(act({{"action", "save"}, {"tasks", {task("w", {{"taskId", "t"}, {"status", "queued"}})}}}).has_value());
  const std::string before = read_text(record("w"));
  // Short retry pauses keep the retried writes fast. Every Write step then fails with ENOSPC.
  set_write_retry_pauses({std::chrono::milliseconds(1), std::chrono::milliseconds(1)});
  set_file_step_hook([](FileOp op, const fs::path&) { return op == FileOp::Write ? ENOSPC : 0; });
  auto saved = act({{"action", "save"}, {"tasks", {task("w", {{"taskId", "t"}, {"status", "running"}})}}});
  auto deleted = act({{"action", "delete"}, {"id", "w"}});
  // The hooks are reset before any ASSERT, so a failing assertion cannot leave them active for
  // later tests.
  set_file_step_hook({});
  set_write_retry_pauses({});
  // The text names the task record's own temporary file and the step, not an image.
  ASSERT_FALSE(saved.has_value());
  // The error names the temporary file in the records folder, which begins with a dot and the id
  // and ends in ".part", followed by the system's ENOSPC text.
  EXPECT_TRUE(saved.error().starts_with("写入本地任务临时文件失败 " + (scope / "records").string() + "/.w.3."))
      << saved.error();
  EXPECT_TRUE(saved.error().ends_with(std::string(".part: ") + std::strerror(ENOSPC))) << saved.error();
  ASSERT_FALSE(deleted.has_value());
  EXPECT_TRUE(deleted.error().starts_with("写入本地任务临时文件失败 ")) << deleted.error();
  // The failed save and delete left the earlier record intact and no temporary file behind.
  EXPECT_EQ(read_text(record("w")), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(scope / "records"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace calvisk
