// Pending-save records: the path key, the metadata merge, and the three writers under the history save
// lock.
#include <gtest/gtest.h>

#include <cstring>

#include "core/json.hpp"
#include "core/text.hpp"
#include "history/history_metadata.hpp"
#include "history/history_sidecar.hpp"
#include "history/pending_listing.hpp"
#include "history/pending_records.hpp"
#include "history/retry_save.hpp"
#include "history/save_folders.hpp"
#include "history_fixture.hpp"

namespace calvisk {
namespace {

using namespace test;
using nlohmann::json;

TEST(PendingRecords, PathKeysNormaliseSpellingsOfOnePath) {
  EXPECT_EQ(normalize_history_path("C:\\Work\\A.PNG"), "c:/work/a.png");
  EXPECT_EQ(normalize_history_path("\\\\?\\\\\\?\\C:\\Work\\A.PNG"), "c:/work/a.png");
  EXPECT_EQ(history_record_key("C:\\Work\\A.PNG"), history_record_key("\\\\?\\c:\\work\\a.png"));
  EXPECT_EQ(history_record_key("C:\\Work\\A.PNG"), history_record_key("c:/work/a.png"));
  EXPECT_NE(history_record_key("C:\\Work\\A.PNG"), history_record_key("C:\\Work\\.\\A.PNG"));
  EXPECT_NE(history_record_key("/a/b.png"), history_record_key(" /a/b.png"));
  EXPECT_EQ(history_record_key("/a/B.png"), sha256_hex("/a/b.png"));
  // Full Unicode case mapping, as stored records were keyed.
  const std::pair<std::string, std::string> cases[] = {
      {"/Ä/É.PNG", "/ä/é.png"},
      {"/İ.png", "/i\u0307.png"},
      {"/ΟΔΟΣ/Σ.png", "/οδος/σ.png"},
      {"/客厅/Ａ.png", "/客厅/ａ.png"},
      {std::string("/a\xff.png"), "/a\uFFFD.png"},
  };
  for (const auto& [path, normal] : cases) EXPECT_EQ(normalize_history_path(path), normal) << path;

  HistoryEnv env;
  const fs::path record = pending_record_path(env.folders, "/a/B.png");
  EXPECT_EQ(record, env.pending() / ".records" / (sha256_hex("/a/b.png") + ".json"));
  EXPECT_EQ(location_record_path(env.folders, "/a/B.png"), env.pending() / ".locations" / record.filename());
}

TEST(PendingRecords, MergeTakesTheRowsKeysOverTheBase) {
  const json row = json::parse(R"({"id":"generated-1-1","fileName":"a.png","filePath":"/p/a.png","pendingSave":true,
                                   "size":5,"source":"b64_json","historyIndexPending":null})");
  const std::string row_keys =
      R"("id":"generated-1-1","fileName":"a.png","filePath":"/p/a.png","pendingSave":true,"size":5,"historyIndexPending":null)";
  const std::string storage = R"("storage":{"fileName":"a.png","filePath":"/p/a.png","targetPath":null,"pendingSave":true})";
  struct Case {
    const char* name;
    std::string base;
    std::string expected;
  };
  const std::vector<Case> cases_table = {
      {"not an object", "5", "{" + row_keys + R"(,"generation":{)" + storage + "}}"},
      {"page metadata passes through", R"({"prompt":"p","size":1,"generation":{"mode":"AI建模"}})",
       "{" + row_keys + R"(,"prompt":"p","generation":{"mode":"AI建模",)" + storage + "}}"},
      {"a text generation becomes an object", R"({"generation":"text"})",
       "{" + row_keys + R"(,"generation":{)" + storage + "}}"},
      {"storage is rewritten over", R"({"generation":{"storage":{"root":"/r","fileName":"x"}}})",
       "{" + row_keys +
           R"(,"generation":{"storage":{"root":"/r","fileName":"a.png","filePath":"/p/a.png","targetPath":null,"pendingSave":true}}})"},
  };
  for (const auto& c : cases_table) {
    EXPECT_EQ(merge_history_metadata(row, json::parse(c.base)), json::parse(c.expected)) << c.name;
  }
  EXPECT_FALSE(merge_history_metadata(row, json::object()).contains("source"));
}

struct RecordEnv : HistoryEnv {
  fs::path image = pending() / "m-1-1.png";
  fs::path record = pending_record_path(folders, image);

  json entry(bool pending_save) const {
    return {{"id", "generated-1-1"}, {"fileName", "m-1-1.png"}, {"filePath", image.string()},
            {"targetPath", "/p/m-1-1.png"}, {"pendingSave", pending_save}};
  }
};

TEST(PendingRecords, RecordKeepsAPendingImagesRecordAndDropsAnyOther) {
  RecordEnv env;
  ScopedFileSteps steps;
  json row = env.entry(true);
  ASSERT_TRUE(record_pending_history(env.folders, row, json{{"prompt", "p"}}).has_value());
  EXPECT_EQ(row["historyIndexPending"], false);
  EXPECT_EQ(row["metadata"]["prompt"], "p");
  EXPECT_EQ(row["metadata"]["historyIndexPending"], false);
  EXPECT_EQ(read_json(env.record), row);
  EXPECT_EQ(read_bytes(env.record), json_compact(row));
  EXPECT_EQ(read_history_sidecar(env.image)->at("generation")["storage"]["targetPath"], "/p/m-1-1.png");

  // "true" as text is not pending: the record goes once the sidecar is written.
  json not_pending = env.entry(true);
  not_pending["pendingSave"] = "true";
  ASSERT_TRUE(record_pending_history(env.folders, not_pending, std::nullopt).has_value());
  EXPECT_FALSE(fs::exists(env.record));
  EXPECT_EQ(read_history_sidecar(env.image)->at("pendingSave"), "true");
}

TEST(PendingRecords, RecordStopsAtTheFirstFailure) {
  RecordEnv env;
  {
    ScopedFileSteps steps(faults_hook({{FileOp::Publish, ".history.json", EIO}}));
    json row = env.entry(true);
    const auto recorded = record_pending_history(env.folders, row, std::nullopt);
    ASSERT_FALSE(recorded.has_value());
    EXPECT_TRUE(recorded.error().starts_with("保存生成历史详情失败 ")) << recorded.error();
    EXPECT_EQ(row["historyIndexPending"], true);
    EXPECT_EQ(read_json(env.record)["historyIndexPending"], true) << "the record says the sidecar is missing";
  }
  {
    fs::remove(env.record);
    ScopedFileSteps steps(faults_hook({{FileOp::Publish, ".records", ENOSPC}}));
    json row = env.entry(true);
    const auto recorded = record_pending_history(env.folders, row, std::nullopt);
    ASSERT_FALSE(recorded.has_value());
    EXPECT_TRUE(recorded.error().starts_with("提交历史恢复记录失败 ")) << recorded.error();
    EXPECT_FALSE(fs::exists(env.record));
    EXPECT_FALSE(read_history_sidecar(env.image).has_value()) << "nothing after the failed record";
  }
  env.lock.lock().break_for_test();
  json row = env.entry(true);
  EXPECT_EQ(record_pending_history(env.folders, row, std::nullopt).error(), "历史保存锁不可用");
  EXPECT_EQ(settle_pending_record(env.folders, env.image, json::object()).error(), "历史保存锁不可用");
  EXPECT_FALSE(row.contains("metadata"));
}

TEST(PendingRecords, SettleRefreshesAPendingRecordAndDeletesAnyOther) {
  RecordEnv env;
  ScopedFileSteps steps;
  EXPECT_TRUE(settle_pending_record(env.folders, env.image, json::object()).has_value()) << "no record, no error";
  EXPECT_FALSE(fs::exists(env.record.parent_path()));

  json row = env.entry(true);
  row["historyIndexPending"] = true;
  write_bytes(env.record, row.dump());
  ASSERT_TRUE(settle_pending_record(env.folders, env.image, json{{"prompt", "new"}}).has_value());
  const json settled = read_json(env.record);
  EXPECT_EQ(settled["historyIndexPending"], false);
  EXPECT_EQ(settled["metadata"]["prompt"], "new");
  EXPECT_EQ(settled["metadata"]["generation"]["storage"]["targetPath"], "/p/m-1-1.png");

  write_bytes(env.record, env.entry(false).dump());
  ASSERT_TRUE(settle_pending_record(env.folders, env.image, json::object()).has_value());
  EXPECT_FALSE(fs::exists(env.record));

  write_bytes(env.record, "{damaged");
  EXPECT_FALSE(settle_pending_record(env.folders, env.image, json::object()).has_value());
  EXPECT_EQ(read_bytes(env.record), "{damaged");
}

// The metadata a page stores may make its image's pending record larger than the records' bound (lowered
// for the test): the settled record keeps what fits, the page's call succeeds with the metadata it stored
// (whole in the sidecar), and the image is still listed.
TEST(PendingRecords, ASettledRecordPastTheBoundKeepsWhatFitsAndItsImageListed) {
  RecordEnv env;
  ScopedFileSteps steps;
  ScopedRecordByteLimit lowered(2048);
  write_bytes(env.image, png_bytes());
  json row = env.entry(true);
  ASSERT_TRUE(record_pending_history(env.folders, row, json{{"prompt", "p"}}).has_value());
  const json metadata = {{"prompt", std::string(4000, 'p')}, {"model", "m"}};
  const auto stored = persist_generation_history_metadata(env.folders, env.image.string(), metadata, std::nullopt);
  ASSERT_TRUE(stored.has_value()) << stored.error();
  EXPECT_EQ((*stored)["prompt"], metadata["prompt"]);
  EXPECT_EQ(read_history_sidecar(env.image)->at("prompt"), metadata["prompt"]);
  const json settled = read_json(env.record);
  EXPECT_FALSE(settled["metadata"].contains("prompt"));
  EXPECT_EQ(settled["metadata"]["model"], "m");
  EXPECT_EQ(settled["historyIndexPending"], false);
  const auto rows = list_pending_history_body(env.folders);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0]["id"], "generated-1-1");
  EXPECT_EQ((*rows)[0]["metadata"]["model"], "m");
}

TEST(PendingRecords, DiscardRemovesTheCachedCopyItsRecordAndItsSidecar) {
  RecordEnv env;
  ScopedFileSteps steps;
  write_bytes(env.image, png_bytes());
  json row = env.entry(true);
  ASSERT_TRUE(record_pending_history(env.folders, row, std::nullopt).has_value());
  ASSERT_TRUE(fs::exists(history_sidecar_path(env.image)));

  env.lock.lock().break_for_test();
  discard_pending_cache(env.folders, env.image);
  EXPECT_TRUE(fs::exists(env.image) && fs::exists(env.record)) << "a broken lock leaves them";

  ScopedHistorySaveLock fresh;
  discard_pending_cache(env.folders, env.image);
  EXPECT_FALSE(fs::exists(env.image));
  EXPECT_FALSE(fs::exists(env.record));
  EXPECT_FALSE(fs::exists(history_sidecar_path(env.image)));
}

// A record is written whole up to the bound its readers take, and past it without the page's own members
// of its metadata, largest first, until it fits; its row's keys and "generation"."storage" stay. What is
// written is read back whole by the same bound. The bound is lowered for the test.
TEST(PendingRecords, ARecordPastTheBoundLeavesOutThePagesLargestMembersUntilItFits) {
  const json storage = {{"filePath", "/p/m.png"}, {"pendingSave", true}};
  // A record with a prompt of `prompt` bytes, a model, and `references` bytes of reference images.
  const auto record = [&](std::size_t prompt, std::size_t references, bool location) {
    json metadata = {{"id", "r"}, {"filePath", "/p/m.png"}, {"prompt", std::string(prompt, 'p')}, {"model", "m"},
                     {"generation", {{"storage", storage}, {"referenceImages", {std::string(references, 'r')}}}}};
    json out = {{"id", "r"}, {"filePath", "/p/m.png"}, {"pendingSave", true}, {"metadata", metadata}};
    if (location) out["generation"] = metadata["generation"];
    return out;
  };
  const auto size_of = [](const json& value) { return json_compact(value).size(); };
  struct Case {
    const char* name;
    json record;
    std::size_t bound;
    std::vector<std::string> left_out;
  };
  const json both = record(3000, 2000, false);
  const json location = record(1000, 2000, true);
  json long_paths = record(100, 10, false);
  long_paths["metadata"]["targetPath"] = std::string(2000, 't');
  long_paths["metadata"]["generation"]["storage"]["targetPath"] = std::string(2000, 't');
  const std::vector<Case> cases = {
      {"at the bound", record(1000, 10, false), size_of(record(1000, 10, false)), {}},
      {"a byte past the bound", record(1000, 10, false), size_of(record(1000, 10, false)) - 1, {"prompt"}},
      {"the largest is enough", both, size_of(both) - 2000, {"prompt"}},
      {"the largest and the next", both, size_of(both) - 3020, {"prompt", "generation.referenceImages"}},
      {"a location record's copy of the generation goes with it", location, size_of(location) - 3000,
       {"generation.referenceImages"}},
      {"the row's keys and the storage stay, however large", long_paths, size_of(long_paths) - 50, {"prompt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryEnv env;
    ScopedFileSteps steps;
    ScopedRecordByteLimit lowered(c.bound);
    const auto written = write_pending_record(env.folders, kRecordsFolder, "/p/m.png", c.record);
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(*written, c.left_out);
    json expected = c.record;
    for (const std::string& name : c.left_out) {
      if (name.starts_with("generation.")) {
        expected["metadata"]["generation"].erase(name.substr(11));
        if (expected.contains("generation")) expected["generation"].erase(name.substr(11));
      } else {
        expected["metadata"].erase(name);
      }
    }
    const auto text = read_pending_file(env.folders, kRecordsFolder, "/p/m.png");
    ASSERT_TRUE(text.has_value()) << text.error().message();
    EXPECT_LE(text->size(), c.bound);
    EXPECT_EQ(json::parse(*text), expected);
  }

  // What the row's own members alone make too large is refused, and nothing is written.
  HistoryEnv env;
  ScopedFileSteps steps;
  ScopedRecordByteLimit lowered(400);
  const json heavy = {{"id", std::string(500, 'i')}, {"filePath", "/p/m.png"}, {"metadata", {{"prompt", "p"}}}};
  const auto refused = write_pending_record(env.folders, kRecordsFolder, "/p/m.png", heavy);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "写入历史恢复记录临时文件失败 " + pending_record_path(env.folders, "/p/m.png").string() +
                                 ": " + std::strerror(EFBIG));
  EXPECT_EQ(names_in(env.pending() / ".records"), std::vector<std::string>{});
}

// The text of a record written without some of the page's members names each, a long name cut at a
// character's boundary within 64 bytes.
TEST(PendingRecords, TheTextOfMembersLeftOutNamesEachShortly) {
  std::string long_name;
  for (int i = 0; i < 30; ++i) long_name += "客";  // 3 bytes each: 21 of them fit 64 bytes
  std::string cut;
  for (int i = 0; i < 21; ++i) cut += "客";
  EXPECT_EQ(record_members_left_out_text({"prompt"}), "历史恢复记录过大，已省略元数据: prompt");
  EXPECT_EQ(record_members_left_out_text({"prompt", "generation.referenceImages"}),
            "历史恢复记录过大，已省略元数据: prompt, generation.referenceImages");
  EXPECT_EQ(record_members_left_out_text({long_name, std::string(64, 'k')}),
            "历史恢复记录过大，已省略元数据: " + cut + "…, " + std::string(64, 'k'));
}

// The pending folder's own folders are reached beneath it and never through a link. With the sidecars'
// or the records' folder made a link to an outside folder, recording and discarding a cached copy leave
// every outside file as it was; the copy itself still goes.
TEST(PendingRecords, ALinkBelowThePendingFolderLeadsNoWriteOrRemovalOutside) {
  for (const char* linked : {".history-metadata", ".records"}) {
    SCOPED_TRACE(linked);
    RecordEnv env;
    ScopedFileSteps steps;
    const fs::path outside = env.dir.path() / "outside";
    std::vector<std::string> outside_names = {"m-1-1.png.history.json", env.record.filename().string()};
    std::sort(outside_names.begin(), outside_names.end());
    for (const auto& name : outside_names) write_bytes(outside / name, "outside");
    write_bytes(env.image, png_bytes());
    fs::create_directory_symlink(outside, env.pending() / linked);

    for (const bool pending_save : {true, false}) {
      json row = env.entry(pending_save);
      const auto recorded = record_pending_history(env.folders, row, std::nullopt);
      ASSERT_FALSE(recorded.has_value());
      EXPECT_TRUE(recorded.error().ends_with(std::strerror(ELOOP))) << recorded.error();
    }
    // The record stays beside a refused sidecar, and is settled where it is; no record is read through a
    // link, so there is none to settle there.
    EXPECT_TRUE(settle_pending_record(env.folders, env.image, json::object()).has_value());
    discard_pending_cache(env.folders, env.image);
    EXPECT_FALSE(fs::exists(env.image));
    EXPECT_TRUE(fs::is_symlink(env.pending() / linked));
    EXPECT_EQ(names_in(outside), outside_names);
    for (const auto& name : outside_names) EXPECT_EQ(read_bytes(outside / name), "outside") << name;
  }
}

// A history save or a settle that finds no record needs none: a link at the records' folder (to a folder
// holding a pending record under the image's name) fails neither, and nothing outside is read or written.
TEST(PendingRecords, ALinkAtTheRecordsFolderFailsNoSaveOrSettleThatNeedsNoRecord) {
  RecordEnv env;
  ScopedFileSteps steps;
  const fs::path outside = env.dir.path() / "outside";
  const fs::path image = env.dir.path() / "project" / "m-2.png";
  write_bytes(image, png_bytes());
  json planted = env.entry(true);
  planted["historyIndexPending"] = true;
  write_bytes(outside / env.record.filename(), planted.dump());
  write_bytes(outside / pending_record_path(env.folders, image).filename(), planted.dump());
  fs::create_directories(env.pending());
  fs::create_directory_symlink(outside, env.pending() / ".records");
  const auto outside_names = names_in(outside);

  const auto stored = persist_generation_history_metadata(env.folders, image.string(), json{{"prompt", "p"}}, std::nullopt);
  ASSERT_TRUE(stored.has_value()) << stored.error();
  EXPECT_EQ(read_history_sidecar(image)->at("prompt"), "p");
  EXPECT_TRUE(settle_pending_record(env.folders, env.image, json{{"prompt", "p"}}).has_value());
  EXPECT_EQ(names_in(outside), outside_names);
  for (const auto& name : outside_names) EXPECT_EQ(read_json(outside / name), planted) << name;
}

// A pending folder that is not there (yet) holds no record: reading finds none, removing has nothing to
// remove, and a retry that rebuilds the history of an image already in place, which ends by removing the
// image's record, saves without one and makes no pending folder.
TEST(PendingRecords, AMissingPendingFolderHoldsNoRecord) {
  HistoryEnv env;
  ScopedFileSteps steps;
  ASSERT_FALSE(fs::exists(env.pending()));
  const fs::path image = env.dir.path() / "project" / "m-1.png";
  write_bytes(image, png_bytes());
  for (const std::string_view subfolder : {kRecordsFolder, kLocationsFolder}) {
    SCOPED_TRACE(subfolder);
    const auto read = read_pending_file(env.folders, subfolder, image);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().error_number, ENOENT);
    EXPECT_TRUE(remove_pending_file(env.folders, subfolder, image).has_value());
  }
  const auto saved =
      retry_history_save_body(env.folders, image, std::nullopt, json{{"id", "in place"}, {"pendingSave", false}});
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(read_history_sidecar(image)->at("id"), "in place");
  EXPECT_FALSE(fs::exists(env.pending()));
}

// Puts the process in a folder of the test's own for the scope, and back.
class ScopedWorkingFolder {
 public:
  explicit ScopedWorkingFolder(const fs::path& folder) : previous_(fs::current_path()) {
    fs::create_directories(folder);
    fs::current_path(folder);
  }
  ~ScopedWorkingFolder() { fs::current_path(previous_); }
  ScopedWorkingFolder(const ScopedWorkingFolder&) = delete;
  ScopedWorkingFolder& operator=(const ScopedWorkingFolder&) = delete;

 private:
  fs::path previous_;
};

// Without a local data folder and without a private temporary folder there is no pending folder: records
// are refused, never written into whatever folder the process happens to run in.
TEST(PendingRecords, WithoutAPendingFolderNoRecordLandsInTheWorkingFolder) {
  HistoryEnv env;
  env.folders.local_path.clear();
  env.folders.temporary_error = "no temporary folder";
  ASSERT_TRUE(pending_generated_dir(env.folders).empty());
  ScopedFileSteps steps;
  const fs::path working = env.dir.path() / "working";
  ScopedWorkingFolder in(working);
  const fs::path image = env.dir.path() / "project" / "m-1.png";
  write_bytes(image, png_bytes());

  json row = {{"id", "x"}, {"filePath", image.string()}, {"pendingSave", true}};
  const auto recorded = record_pending_history(env.folders, row, std::nullopt);
  ASSERT_FALSE(recorded.has_value());
  EXPECT_EQ(recorded.error(), std::string("创建历史恢复记录目录失败 .records: ") + std::strerror(ENOENT));
  const auto located = write_pending_record(env.folders, kLocationsFolder, image, json::object());
  ASSERT_FALSE(located.has_value());
  EXPECT_EQ(located.error(), std::string("创建历史恢复记录目录失败 .locations: ") + std::strerror(ENOENT));
  const auto read = read_pending_file(env.folders, kRecordsFolder, image);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().error_number, ENOENT);
  EXPECT_TRUE(remove_pending_file(env.folders, kRecordsFolder, image).has_value());
  EXPECT_TRUE(settle_pending_record(env.folders, image, json::object()).has_value());
  const auto listed = list_pending_history_body(env.folders);
  ASSERT_FALSE(listed.has_value()) << listed->dump();
  EXPECT_EQ(listed.error(), std::string("读取历史恢复记录目录失败 .records: ") + std::strerror(ENOENT));
  EXPECT_EQ(names_in(working), std::vector<std::string>{});
}

}  // namespace
}  // namespace calvisk
