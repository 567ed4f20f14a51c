// The history sidecar: where it lives, what reads, the legacy migration, the ".bak" of older versions,
// and what a write leaves behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "history/history_sidecar.hpp"
#include "history_fixture.hpp"

namespace calvisk {
namespace {

using namespace test;
using nlohmann::json;

// The sidecar lives in .history-metadata beside the media, named by the whole file name plus
// .history.json. Extra dots and upper-case extensions are kept.
TEST(HistorySidecar, PathsKeepTheWholeFileName) {
  const std::pair<fs::path, fs::path> cases[] = {
      {"/proj/img.final.PNG", "/proj/.history-metadata/img.final.PNG.history.json"},
      {"/proj/客厅-1.png", "/proj/.history-metadata/客厅-1.png.history.json"},
      {"bare.png", "./.history-metadata/bare.png.history.json"},
      {"/proj/..", "/proj/.history-metadata/generated-image.history.json"},
      {"/", "./.history-metadata/generated-image.history.json"},
  };
  for (const auto& [media, sidecar] : cases) EXPECT_EQ(history_sidecar_path(media), sidecar) << media;
  // The legacy sidecar sits directly beside the media file.
  EXPECT_EQ(legacy_history_sidecar_path("/proj/img.final.PNG"), "/proj/img.final.PNG.history.json");
}

TEST(HistorySidecar, ReadsTheFirstCandidateThatParses) {
  TempDir dir;
  const fs::path media = dir.path() / "a.png";
  const fs::path sidecar = history_sidecar_path(media);
  const fs::path legacy = legacy_history_sidecar_path(media);
  const fs::path backup = history_sidecar_backup_path(media);
  // A JSON string whose total length is exactly kSidecarReadLimit: two quotes plus limit minus 2
  // characters.
  const std::string at_limit = "\"" + std::string(kSidecarReadLimit - 2, 'x') + "\"";
  struct Case {
    const char* name;
    std::optional<std::string> sidecar, backup, legacy;
    std::optional<json> expected;
    bool migrated;  // the sidecar holds the legacy document afterwards
  };
  // The read order is sidecar, then .bak, then legacy, and the first that parses wins. Migration
  // happens only when there is no sidecar file and no backup, so the legacy document is the one
  // read. An invalid sidecar makes legacy readable without moving it.
  const std::vector<Case> cases = {
      {"the sidecar", R"({"a":1})", R"({"b":1})", R"({"c":1})", json{{"a", 1}}, false},
      {"exactly 2 MiB reads", at_limit, std::nullopt, R"({"c":1})", json(std::string(kSidecarReadLimit - 2, 'x')), false},
      {"one byte more is absent", at_limit + " ", std::nullopt, R"({"c":1})", json{{"c", 1}}, false},
      {"invalid sidecar: legacy, no migration", "{nope", std::nullopt, R"({"c":1})", json{{"c", 1}}, false},
      {"trailing text is invalid", R"({"a":1} x)", std::nullopt, std::nullopt, std::nullopt, false},
      {"trailing white space is fine", "{\"a\":1}\n\t ", std::nullopt, std::nullopt, json{{"a", 1}}, false},
      {"only legacy: migrated", std::nullopt, std::nullopt, R"({"c":1})", json{{"c", 1}}, true},
      {"a .bak while the sidecar is missing", std::nullopt, R"({"b":1})", R"({"c":1})", json{{"b", 1}}, false},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Every case starts from an empty folder, so files from earlier cases cannot be read.
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    if (c.sidecar) write_bytes(sidecar, *c.sidecar);
    if (c.backup) write_bytes(backup, *c.backup);
    if (c.legacy) write_bytes(legacy, *c.legacy);
    EXPECT_EQ(read_history_sidecar(media), c.expected) << c.name;
    if (c.migrated) {
      EXPECT_FALSE(fs::exists(legacy)) << c.name;
      // Migration writes the legacy content plus the two file keys into the sidecar and removes
      // the legacy file.
      EXPECT_EQ(read_json(sidecar), (json{{"c", 1}, {"imageFileName", "a.png"}, {"imageFilePath", media.string()}}))
          << c.name;
    } else if (c.legacy) {
      EXPECT_TRUE(fs::exists(legacy)) << c.name;
    }
  }
  // A folder in the sidecar's place is no document.
  fs::remove_all(dir.path());
  // A directory at the sidecar path is skipped, and the legacy document is read instead.
  fs::create_directories(sidecar);
  write_bytes(legacy, R"({"c":2})");
  EXPECT_EQ(read_history_sidecar(media), (json{{"c", 2}}));

  // Nor is a link to a document elsewhere, nor a FIFO (which is never waited on).
  fs::remove_all(dir.path());
  write_bytes(dir.path() / "elsewhere.json", R"({"secret":1})");
  fs::create_directories(sidecar.parent_path());
  // Both the sidecar and the legacy paths are symlinks to the same file. Neither is followed, so
  // nothing is returned.
  fs::create_symlink(dir.path() / "elsewhere.json", sidecar);
  fs::create_symlink(dir.path() / "elsewhere.json", legacy);
  EXPECT_EQ(read_history_sidecar(media), std::nullopt);
  fs::remove(sidecar);
  // A FIFO at the sidecar path yields nothing, and the read returns without blocking on it.
  ASSERT_EQ(::mkfifo(sidecar.c_str(), 0600), 0);
  EXPECT_EQ(read_history_sidecar(media), std::nullopt);
}

TEST(HistorySidecar, WriteAddsTheFileKeysToACopyAndCleansUpOlderCopies) {
  TempDir dir;
  ScopedFileSteps steps;
  const fs::path media = dir.path() / "p" / "客厅.png";
  // A legacy file and a backup exist before the write. After a successful write the legacy file is
  // gone, and the listing below holds only the sidecar.
  write_bytes(legacy_history_sidecar_path(media), R"({"old":true})");
  write_bytes(history_sidecar_backup_path(media), R"({"older":true})");
  // The stale imageFileName is replaced on the writer's own copy, not on this value.
  const json value = {{"prompt", "p"}, {"imageFileName", "stale"}};
  ASSERT_TRUE(write_history_sidecar(media, value).has_value());
  EXPECT_EQ(value, (json{{"prompt", "p"}, {"imageFileName", "stale"}})) << "the caller's value is untouched";
  const std::string text = read_bytes(history_sidecar_path(media));
  // The output is JSON indented by two spaces, with sorted keys and no trailing newline.
  EXPECT_EQ(text, "{\n  \"imageFileName\": \"客厅.png\",\n  \"imageFilePath\": \"" + media.string() +
                      "\",\n  \"prompt\": \"p\"\n}");
  EXPECT_FALSE(fs::exists(legacy_history_sidecar_path(media)));
  ASSERT_TRUE(write_history_sidecar(media, json{{"prompt", "q"}}).has_value());
  EXPECT_EQ(names_in(media.parent_path() / ".history-metadata"), std::vector<std::string>{"客厅.png.history.json"});

  // Values that are not objects are written as they are, with no file keys added.
  for (const json& plain : {json(nullptr), json::array({1, 2})}) {
    ASSERT_TRUE(write_history_sidecar(media, plain).has_value());
    EXPECT_EQ(read_json(history_sidecar_path(media)), plain);
  }
}

TEST(HistorySidecar, WriteFailuresNameTheirStepAndKeepTheOldDocument) {
  TempDir dir;
  const fs::path media = dir.path() / "a.png";
  const fs::path sidecar = history_sidecar_path(media);
  // A first good write gives v = 1, so each failing write can be shown to leave it in place.
  ASSERT_TRUE(write_history_sidecar(media, json{{"v", 1}}).has_value());
  const std::string err = std::strerror(EIO);
  struct Case {
    FileOp op;
    std::string head;
    bool names_temp;
  };
  // Each stage has its own message prefix. Failures while creating, writing or syncing the temp
  // file name the temp file, while a failed publish names the sidecar.
  const std::vector<Case> cases = {
      {FileOp::CreateTemp, "写入生成历史详情失败 ", true},
      {FileOp::Write, "提交生成历史详情失败 ", true},
      {FileOp::Sync, "提交生成历史详情失败 ", true},
      {FileOp::Publish, "保存生成历史详情失败 ", false},
  };
  for (const auto& c : cases) {
    fs::path temp;
    ScopedFileSteps steps([&](FileOp op, const fs::path& path) {
      // The hook records the temp file's path so the expected message can name it.
      if (op == FileOp::CreateTemp) temp = path;
      return op == c.op ? EIO : 0;
    });
    const auto written = write_history_sidecar(media, json{{"v", 2}});
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), c.head + (c.names_temp ? temp : sidecar).string() + ": " + err);
    EXPECT_EQ(read_history_sidecar(media)->at("v"), 1) << c.head;
    // After each failure the temp file is gone and only the old sidecar remains.
    EXPECT_EQ(names_in(sidecar.parent_path()), std::vector<std::string>{"a.png.history.json"}) << c.head;
  }
  // Creating .history-metadata fails, and the message names that folder under sub.
  ScopedFileSteps steps(faults_hook({{FileOp::MakeFolder, ".history-metadata", EACCES}}));
  EXPECT_EQ(write_history_sidecar(dir.path() / "sub" / "b.png", json::object()).error(),
            "创建生成历史日志目录失败 " + (dir.path() / "sub" / ".history-metadata").string() + ": " +
                std::strerror(EACCES));
}

TEST(HistorySidecar, AFolderInTheSidecarsPlaceFailsTheFinalRename) {
  TempDir dir;
  const fs::path media = dir.path() / "a.png";
  // A non-empty directory occupies the sidecar path, so the final rename cannot replace it.
  fs::create_directories(history_sidecar_path(media) / "inside");
  const auto written = write_history_sidecar(media, json::object());
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().starts_with("保存生成历史详情失败 " + history_sidecar_path(media).string() + ": "))
      << written.error();
  // The directory remains and no temp file is left beside it.
  EXPECT_EQ(names_in(history_sidecar_path(media).parent_path()), std::vector<std::string>{"a.png.history.json"});
}

TEST(HistorySidecar, ABackupIsRemovedOnlyOnceANewSidecarIsInPlace) {
  TempDir dir;
  const fs::path media = dir.path() / "a.png";
  write_bytes(history_sidecar_backup_path(media), R"({"from":"bak"})");
  {
    // Publishing fails, so the backup is kept and the read falls back to it.
    ScopedFileSteps steps(faults_hook({{FileOp::Publish, ".history.json", EIO}}));
    EXPECT_FALSE(write_history_sidecar(media, json{{"from", "new"}}).has_value());
  }
  EXPECT_EQ(read_history_sidecar(media), (json{{"from", "bak"}})) << "the failed write kept the backup";
  ASSERT_TRUE(write_history_sidecar(media, json{{"from", "new"}}).has_value());
  // The backup is removed only after a publish succeeds.
  EXPECT_FALSE(fs::exists(history_sidecar_backup_path(media)));
  EXPECT_EQ(read_history_sidecar(media)->at("from"), "new");
}

}  // namespace
}  // namespace calvisk
