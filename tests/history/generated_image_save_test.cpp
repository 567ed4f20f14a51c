// Saving the images of one generation: the names, the rows, and what each failure leaves on disk and in
// the answer, with the failures injected at the file layer.
#include <gtest/gtest.h>

#include <cstring>

#include "history/generated_image_save.hpp"
#include "core/json.hpp"
#include "history/history_sidecar.hpp"
#include "history/pending_listing.hpp"
#include "history/pending_records.hpp"
#include "history_fixture.hpp"

namespace calvisk {
namespace {

using namespace test;
using nlohmann::json;

// A clock far ahead of any stamp taken before in this process, different for every call.
WallClockMs future_clock() {
  static std::atomic<std::uint64_t> next{5'000'000'000'000};
  const std::uint64_t now = next.fetch_add(1'000'000);
  return [now] { return now; };
}

struct SaveEnv : HistoryEnv {
  fs::path project = save_root() / "客厅";
  std::vector<DecodedImage> images = {{png_bytes(400, 'a'), "image/png", "b64_json"},
                                      {jpeg_bytes(500), "image/jpeg", "url"},
                                      {png_bytes(300, 'c'), "image/bmp", "data"}};

  std::expected<SavedImages, std::string> save(const WallClockMs& clock, std::optional<json> metadata = json{{"prompt", "p"}}) {
    return save_generated_image(folders, images, std::nullopt, " 模型A ", "客厅", metadata, clock);
  }
  std::vector<std::string> records() const { return names_in(pending() / ".records"); }
};

TEST(GeneratedImageSave, AnImageOnceRenamedIsSavedEvenWhenItsFolderCannotBeFlushed) {
  SaveEnv env;
  // Every folder flush fails; the renames have happened all the same.
  ScopedFileSteps steps(faults_hook({{FileOp::SyncFolder, "/", EIO}}));
  testing::internal::CaptureStderr();
  const auto saved = env.save(future_clock());
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved->warnings, json::array());
  for (const json& row : saved->rows) {
    EXPECT_EQ(row["pendingSave"], false) << row.dump();
    EXPECT_EQ(row["saveError"], "") << row.dump();
    EXPECT_EQ(row["historyIndexPending"], false) << row.dump();
    EXPECT_EQ(fs::path(row["filePath"].get<std::string>()).parent_path(), env.project);
  }
  EXPECT_EQ(names_in(env.project).size(), 4u) << "three images and their sidecar folder";
  EXPECT_TRUE(env.records().empty());
  EXPECT_NE(log.find("calvisk: saved, but the folder could not be flushed: "), std::string::npos) << log;
}

TEST(GeneratedImageSave, ImagesLandInTheProjectWithSidecarsAndLeaveNothingPending) {
  SaveEnv env;
  ScopedFileSteps steps;
  const auto clock = future_clock();
  const std::string t = std::to_string(clock());
  const auto saved = env.save(clock);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved->warnings, json::array());
  ASSERT_EQ(saved->rows.size(), 3u);
  const std::string names[] = {"模型A-" + t + "-1.png", "模型A-" + t + "-2.jpg", "模型A-" + t + "-3.png"};
  for (std::size_t i = 0; i < 3; ++i) {
    const json& row = saved->rows[i];
    const fs::path target = env.project / names[i];
    EXPECT_EQ(row["id"], "generated-" + t + "-" + std::to_string(i + 1));
    EXPECT_EQ(row["name"], names[i]);
    EXPECT_EQ(row["fileName"], names[i]);
    EXPECT_EQ(row["filePath"], target.string());
    EXPECT_EQ(row["targetPath"], target.string());
    EXPECT_EQ(row["pendingSave"], false);
    EXPECT_EQ(row["saveError"], "");
    EXPECT_EQ(row["mime"], env.images[i].mime);
    EXPECT_EQ(row["size"], env.images[i].bytes.size());
    EXPECT_EQ(row["source"], env.images[i].source);
    EXPECT_EQ(row["createdAt"], t) << "a string of digits";
    EXPECT_EQ(row["historyIndexPending"], false);
    EXPECT_EQ(row["metadata"]["prompt"], "p");
    EXPECT_EQ(read_bytes(target), env.images[i].bytes) << "saved unchanged";
    EXPECT_EQ(read_history_sidecar(target)->at("generation")["storage"]["filePath"], target.string());
  }
  EXPECT_EQ(names_in(env.pending()), (std::vector<std::string>{".history-metadata", ".records"}));
  EXPECT_EQ(env.records(), std::vector<std::string>{});
  EXPECT_EQ(names_in(env.pending() / ".history-metadata"), std::vector<std::string>{});
}

// A link planted at the pending folder's sidecar folder: the cached copies' sidecars are refused there
// (a warning each), and discarding the copies once the images are saved removes nothing outside.
TEST(GeneratedImageSave, ALinkAtThePendingSidecarFolderCostsNoOutsideFile) {
  SaveEnv env;
  ScopedFileSteps steps;
  const fs::path outside = env.dir.path() / "outside";
  const auto clock = future_clock();
  const std::string t = std::to_string(clock());
  const std::vector<std::string> names = {"模型A-" + t + "-1.png", "模型A-" + t + "-2.jpg", "模型A-" + t + "-3.png"};
  for (const auto& name : names) write_bytes(outside / (name + ".history.json"), "outside");
  fs::create_directories(env.pending());
  fs::create_directory_symlink(outside, env.pending() / ".history-metadata");

  const auto saved = env.save(clock);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  ASSERT_EQ(saved->rows.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(read_bytes(env.project / names[i]), env.images[i].bytes);
    EXPECT_EQ(read_bytes(outside / (names[i] + ".history.json")), "outside") << names[i];
  }
  EXPECT_EQ(names_in(outside).size(), 3u);
}

// A model's name may carry the file layer's mark and digits: the images named after it, and their
// sidecars, are finished files and survive the next save into their folder.
TEST(GeneratedImageSave, ImagesWhoseNamesCarryTheTemporaryMarkSurviveTheNextSave) {
  SaveEnv env;
  ScopedFileSteps steps;
  const std::string model = "m.calvisk-tmp-0123456789abcdef.x";
  const auto first = save_generated_image(env.folders, env.images, std::nullopt, model, "客厅", json::object(),
                                          future_clock());
  ASSERT_TRUE(first.has_value()) << first.error();
  std::vector<fs::path> saved;
  for (const json& row : first->rows) saved.push_back(row["filePath"].get<std::string>());
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_NE(saved[0].filename().string().find(".calvisk-tmp-0123456789abcdef."), std::string::npos) << saved[0];
  ASSERT_TRUE(env.save(future_clock()).has_value());
  for (std::size_t i = 0; i < saved.size(); ++i) {
    EXPECT_EQ(read_bytes(saved[i]), env.images[i].bytes) << saved[i];
    EXPECT_TRUE(fs::exists(history_sidecar_path(saved[i]))) << saved[i];
  }
}

// A link at the records' folder: the images reach the project, and the records that cannot be written are
// reported by the records' folder's own name and text.
TEST(GeneratedImageSave, AWarningForTheRecordsFolderNamesIt) {
  SaveEnv env;
  ScopedFileSteps steps;
  const fs::path outside = env.dir.path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(env.pending());
  fs::create_directory_symlink(outside, env.pending() / ".records");
  const auto saved = env.save(future_clock());
  ASSERT_TRUE(saved.has_value()) << saved.error();
  ASSERT_FALSE(saved->warnings.empty());
  const std::string expected =
      "创建历史恢复记录目录失败 " + (env.pending() / ".records").string() + ": " + std::strerror(ELOOP);
  for (const json& warning : saved->warnings) {
    EXPECT_EQ(warning["phase"], "history_index") << warning.dump();
    EXPECT_EQ(warning["error"], expected);
  }
  for (const json& row : saved->rows) {
    EXPECT_EQ(row["pendingSave"], false) << row.dump();
    EXPECT_EQ(fs::path(row["filePath"].get<std::string>()).parent_path(), env.project);
  }
  EXPECT_EQ(names_in(outside), std::vector<std::string>{});
}

TEST(GeneratedImageSave, OutcomesOfFailuresInjectedAtTheFileLayer) {
  const std::string enospc = std::strerror(ENOSPC);
  struct Case {
    const char* name;
    std::vector<Fault> faults;
    bool break_lock = false;
    std::optional<std::string> call_error;  // the call fails with a text starting so
    std::size_t cached_images = 0;          // cached copies left in the pending folder
    std::size_t project_images = 0;
    std::string save_error;                 // every row's "saveError" starts so ("" when written)
    bool index_pending = false;
    std::size_t warnings = 0;
  };
  const std::vector<Case> cases = {
      {"project folder cannot be created", {{FileOp::MakeFolder, "客厅", EACCES}}, false, std::nullopt, 3, 0,
       "创建图片保存目录失败 ", false, 3},
      {"project copies cannot be written", {{FileOp::Write, "客厅", ENOSPC}}, false, std::nullopt, 3, 0,
       "写入图片临时文件失败 ", false, 3},
      {"pending folder cannot be created", {{FileOp::MakeFolder, "pending-generated", EACCES}}, false,
       "LOCAL_SAVE_FAILED:创建图片缓存目录失败 ", 0, 0, "", false, 0},
      {"the second cached copy fails", {{FileOp::Publish, "-2.jpg", ENOSPC}}, false,
       "LOCAL_SAVE_FAILED:缓存生成图片失败 提交图片临时文件失败 ", 0, 1, "", false, 0},
      {"sidecars cannot be written", {{FileOp::Publish, ".history.json", EIO}}, false, std::nullopt, 3, 3, "", true, 6},
      {"broken history save lock", {}, true, std::nullopt, 3, 3, "", true, 6},
  };
  for (const auto& c : cases) {
    SaveEnv env;
    ScopedFileSteps steps(faults_hook(c.faults));
    if (c.break_lock) env.lock.lock().break_for_test();
    const auto saved = env.save(future_clock());
    const auto media_in = [](const fs::path& folder) {
      std::size_t n = 0;
      for (const auto& name : names_in(folder)) n += name.ends_with(".png") || name.ends_with(".jpg");
      return n;
    };
    EXPECT_EQ(media_in(env.pending()), c.cached_images) << c.name;
    EXPECT_EQ(media_in(env.project), c.project_images) << c.name;
    if (c.call_error) {
      ASSERT_FALSE(saved.has_value()) << c.name;
      EXPECT_TRUE(saved.error().starts_with(*c.call_error)) << c.name << ": " << saved.error();
      continue;
    }
    ASSERT_TRUE(saved.has_value()) << c.name << ": " << saved.error();
    EXPECT_EQ(saved->warnings.size(), c.warnings) << c.name << ": " << saved->warnings.dump();
    for (const json& row : saved->rows) {
      const bool pending = !c.save_error.empty();
      EXPECT_EQ(row["pendingSave"], pending) << c.name;
      EXPECT_TRUE(row["saveError"].get<std::string>().starts_with(c.save_error)) << c.name << ": " << row["saveError"];
      EXPECT_EQ(row["historyIndexPending"], c.index_pending) << c.name;
      const fs::path file = row["filePath"].get<std::string>();
      EXPECT_EQ(file.parent_path(), pending ? env.pending() : env.project) << c.name;
      EXPECT_EQ(fs::path(row["targetPath"].get<std::string>()).parent_path(), env.project) << c.name;
      if (pending) {
        const json record = read_json(pending_record_path(env.folders, file));
        EXPECT_EQ(record["pendingSave"], true) << c.name;
        EXPECT_EQ(record["saveError"], row["saveError"]) << c.name;
        EXPECT_EQ(record["targetPath"], row["targetPath"]) << c.name;
        EXPECT_TRUE(read_history_sidecar(file).has_value()) << c.name << ": the cached copy has its sidecar";
      }
    }
    for (const json& warning : saved->warnings) {
      if (warning.contains("phase")) {
        EXPECT_EQ(warning["phase"], "history_index") << c.name;
        if (c.break_lock) {
          EXPECT_EQ(warning["error"], "历史保存锁不可用") << c.name;
        }
      } else {
        EXPECT_EQ(warning.size(), 4u) << c.name << ": fileName, cachePath, targetPath, error";
      }
    }
  }
}

// An image whose project folder cannot be made waits in the pending folder with a record of its row and
// metadata. A record at the bound its readers take is written whole; one a byte past it leaves out the
// page's largest member, and the save answers a warning that names it. Either way the answer holds the
// metadata whole and the listing shows the image. An image saved into its project keeps no record, and
// its save warns of none. The bound is lowered for the test.
TEST(GeneratedImageSave, ARecordPastTheBoundIsSavedWithoutThePagesLargestMemberAndAWarning) {
  SaveEnv env;
  bool project_blocked = true;
  ScopedFileSteps steps([&](FileOp op, const fs::path& path) {
    return project_blocked && op == FileOp::MakeFolder && path.string().find("客厅") != std::string::npos ? EACCES : 0;
  });
  env.images.resize(1);
  const json metadata = {{"prompt", std::string(5000, 'p')}, {"model", "m"}};
  // The record an image of this save keeps is its answered row, in compact text.
  const auto probe = env.save(future_clock(), metadata);
  ASSERT_TRUE(probe.has_value()) << probe.error();
  const std::size_t record_size = json_compact(probe->rows.at(0)).size();
  ASSERT_EQ(read_bytes(pending_record_path(env.folders, probe->rows.at(0)["filePath"].get<std::string>())).size(),
            record_size);
  struct Case {
    const char* name;
    std::size_t bound;
    bool pending;
  };
  for (const Case& c : {Case{"at the bound", record_size, true}, Case{"a byte past the bound", record_size - 1, true},
                        Case{"saved into its project", record_size - 1000, false}}) {
    SCOPED_TRACE(c.name);
    ScopedRecordByteLimit lowered(c.bound);
    project_blocked = c.pending;
    const auto saved = env.save(future_clock(), metadata);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    const json& row = saved->rows.at(0);
    EXPECT_EQ(row["pendingSave"], c.pending);
    EXPECT_EQ(row["historyIndexPending"], false);
    EXPECT_EQ(row["metadata"]["prompt"], metadata["prompt"]) << "the answer holds the metadata whole";
    json history_warnings = json::array();
    for (const json& warning : saved->warnings) {
      if (warning.contains("phase")) history_warnings.push_back(warning);
    }
    const bool left_out = c.pending && c.bound < record_size;
    if (left_out) {
      EXPECT_EQ(history_warnings, (json::array({{{"fileName", row["fileName"]},
                                                 {"error", "历史恢复记录过大，已省略元数据: prompt"},
                                                 {"phase", "history_index"}}})));
    } else {
      EXPECT_EQ(history_warnings, json::array());
    }
    if (!c.pending) {
      EXPECT_FALSE(fs::exists(pending_record_path(env.folders, row["filePath"].get<std::string>())));
      continue;
    }
    const auto rows = list_pending_history_body(env.folders);
    ASSERT_TRUE(rows.has_value()) << rows.error();
    const auto listed = std::find_if(rows->begin(), rows->end(), [&](const json& r) { return r["id"] == row["id"]; });
    ASSERT_NE(listed, rows->end()) << "the image is listed";
    EXPECT_EQ((*listed)["metadata"].contains("prompt"), !left_out);
    EXPECT_EQ((*listed)["metadata"]["model"], "m");
    EXPECT_EQ((*listed)["targetPath"], row["targetPath"]);
  }
}

TEST(GeneratedImageSave, TwoSavesInOneMillisecondNeverShareAName) {
  SaveEnv env;
  ScopedFileSteps steps;
  env.images.resize(1);
  const auto clock = future_clock();
  const auto first = env.save(clock);
  const auto second = env.save(clock);
  ASSERT_TRUE(first && second);
  // The second call takes the next millisecond, so both names and ids keep their plain pattern.
  const std::string t = std::to_string(clock());
  const std::string next = std::to_string(clock() + 1);
  EXPECT_EQ(first->rows[0]["fileName"], "模型A-" + t + "-1.png");
  EXPECT_EQ(second->rows[0]["fileName"], "模型A-" + next + "-1.png");
  EXPECT_EQ(second->rows[0]["id"], "generated-" + next + "-1");
  EXPECT_EQ(names_in(env.project).size(), 3u) << "two images and the sidecar folder";
}

TEST(GeneratedImageSave, ANameAlreadyTakenMovesTheImageToTheNextFreeName) {
  SaveEnv env;
  ScopedFileSteps steps;
  env.images.resize(1);
  const auto clock = future_clock();
  const std::string t = std::to_string(clock());
  // The user's own file under the name in the project, and a leftover under the next name in the pending
  // folder: neither is touched.
  write_bytes(env.project / ("模型A-" + t + "-1.png"), "user's file");
  write_bytes(env.pending() / ("模型A-" + t + "-1-2.png"), "leftover");
  const auto saved = env.save(clock);
  ASSERT_TRUE(saved.has_value());
  const std::string name = "模型A-" + t + "-1-3.png";
  EXPECT_EQ(saved->rows[0]["fileName"], name);
  EXPECT_EQ(saved->rows[0]["id"], "generated-" + t + "-1-3");
  EXPECT_EQ(read_bytes(env.project / name), env.images[0].bytes);
  EXPECT_EQ(read_bytes(env.project / ("模型A-" + t + "-1.png")), "user's file");
  EXPECT_EQ(read_bytes(env.pending() / ("模型A-" + t + "-1-2.png")), "leftover");
}

TEST(GeneratedImageSave, AProjectCopyNeverReplacesAFileThatAppearedMeanwhile) {
  SaveEnv env;
  env.images.resize(1);
  const auto clock = future_clock();
  const fs::path target = env.project / ("模型A-" + std::to_string(clock()) + "-1.png");
  // Another program takes the name between the cached copy and the project copy.
  ScopedFileSteps steps([&](FileOp op, const fs::path& path) {
    if (op == FileOp::Publish && path == target && !fs::exists(target)) write_bytes(target, "other program");
    return 0;
  });
  const auto saved = env.save(clock);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(read_bytes(target), "other program");
  EXPECT_EQ(saved->rows[0]["pendingSave"], true);
  EXPECT_TRUE(saved->rows[0]["saveError"].get<std::string>().ends_with(std::strerror(EEXIST)));
  EXPECT_EQ(read_bytes(saved->rows[0]["filePath"].get<std::string>()), env.images[0].bytes) << "kept in the cache";
}

}  // namespace
}  // namespace calvisk
