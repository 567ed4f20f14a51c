// Retrying a failed save: where the image goes, what is never overwritten or deleted, the reference
// copies, and the records and sidecars afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "core/json.hpp"
#include "core/task_context.hpp"
#include "core/text.hpp"
#include "history/history_sidecar.hpp"
#include "history/generated_image_save.hpp"
#include "history/local_images.hpp"
#include "history/pending_listing.hpp"
#include "history/pending_records.hpp"
#include "history/retry_save.hpp"
#include "child_answers.hpp"
#include "history_fixture.hpp"

namespace calvisk {
namespace {

using namespace test;
using nlohmann::json;

struct RetryEnv : HistoryEnv {
  fs::path project = dir.path() / "project";
  fs::path cached = pending() / "m-1-1.png";
  fs::path target = project / "自由生成" / "m-1-1.png";
  std::string bytes = png_bytes(600, 'q');

  // Under `base` when given (a memory-backed folder for large images).
  explicit RetryEnv(const char* base = nullptr) : HistoryEnv(base) { write_bytes(cached, bytes); }
  void record(const fs::path& image, json row) const {
    row["filePath"] = image.string();
    write_bytes(pending_record_path(folders, image), row.dump());
  }
  json pending_row(std::optional<fs::path> planned) const {
    json row = {{"id", "generated-1-1"}, {"fileName", "m-1-1.png"}, {"pendingSave", true},
                {"metadata", {{"prompt", "p"}, {"generation", {{"mode", "顶视渲染"}}}}}};
    if (planned) row["targetPath"] = planned->string();
    return row;
  }
};

TEST(RetrySave, APendingImageGoesToItsPlannedTargetAndLeavesThePendingState) {
  RetryEnv env;
  ScopedFileSteps steps;
  env.record(env.cached, env.pending_row(env.target));
  ASSERT_TRUE(write_history_sidecar(env.cached, json{{"x", 1}}));
  const auto row = retry_history_save_body(env.folders, env.cached, std::nullopt, json{{"ignored", true}});
  ASSERT_TRUE(row.has_value()) << row.error();
  EXPECT_EQ(read_bytes(env.target), env.bytes);
  for (const char* key : {"filePath", "path", "targetPath"}) EXPECT_EQ((*row)[key], env.target.string()) << key;
  EXPECT_EQ((*row)["pendingSave"], false);
  EXPECT_EQ((*row)["historyIndexPending"], false);
  EXPECT_EQ((*row)["metadata"]["prompt"], "p");
  EXPECT_EQ((*row)["generation"], (*row)["metadata"]["generation"]);
  EXPECT_FALSE(row->contains("ignored")) << "the record wins over the page's copy";
  EXPECT_EQ(read_history_sidecar(env.target)->at("generation")["storage"]["filePath"], env.target.string());
  EXPECT_FALSE(fs::exists(env.cached));
  EXPECT_FALSE(fs::exists(pending_record_path(env.folders, env.cached)));
  EXPECT_FALSE(fs::exists(history_sidecar_path(env.cached)));
  EXPECT_FALSE(fs::exists(env.pending() / ".locations")) << "no location record without a chosen folder";
  EXPECT_EQ(names_in(env.target.parent_path()), (std::vector<std::string>{".history-metadata", "m-1-1.png"}));
}

// A link planted at the pending folder's sidecar or record folder, to an outside folder holding what the
// link would show: the retry saves the image and neither reads nor removes anything through the link. No
// record of ours lies beyond a link, so there is none left to remove and the retry is done.
TEST(RetrySave, ALinkBelowThePendingFolderLeadsNothingOutside) {
  for (const char* linked : {".history-metadata", ".records"}) {
    SCOPED_TRACE(linked);
    RetryEnv env;
    ScopedFileSteps steps;
    const fs::path outside = env.dir.path() / "outside";
    const fs::path record = pending_record_path(env.folders, env.cached);
    json row = env.pending_row(env.target);
    row["filePath"] = env.cached.string();
    write_bytes(outside / record.filename(), row.dump());
    write_bytes(outside / "m-1-1.png.history.json", "outside");
    if (std::string(linked) == ".history-metadata") env.record(env.cached, row);
    fs::create_directories(env.pending());
    fs::create_directory_symlink(outside, env.pending() / linked);

    // The page's copy stands in for a record that cannot be read.
    const auto saved = retry_history_save_body(env.folders, env.cached, std::nullopt, row);
    EXPECT_EQ(read_bytes(env.target), env.bytes);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_EQ((*saved)["filePath"], env.target.string());
    EXPECT_FALSE(fs::exists(env.cached));
    if (std::string(linked) == ".history-metadata") {
      EXPECT_FALSE(fs::exists(record));
    }
    EXPECT_EQ(read_bytes(outside / record.filename()), row.dump());
    EXPECT_EQ(read_bytes(outside / "m-1-1.png.history.json"), "outside");
  }
}

TEST(RetrySave, TheTargetTable) {
  const std::string exists = std::strerror(EEXIST);
  struct Case {
    const char* name;
    std::optional<std::string> existing;  // bytes already at the target
    bool planned = true;
    std::optional<std::string> error;
    bool source_kept;
  };
  const std::vector<Case> cases = {
      {"no target and no folder", std::nullopt, false, "请使用另存到其他位置选择目标目录", true},
      {"target with other bytes", "other", true, "目标文件已存在或无法保存，未覆盖: " + exists, true},
      {"target with other bytes of the same size", std::string(600, 'o'), true,
       "目标文件已存在或无法保存，未覆盖: " + exists, true},
      {"target with the same bytes", "same", true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    RetryEnv env;
    ScopedFileSteps steps;
    env.record(env.cached, env.pending_row(c.planned ? std::optional(env.target) : std::nullopt));
    if (c.existing) write_bytes(env.target, *c.existing == "same" ? env.bytes : *c.existing);
    const auto before = names_in(env.pending() / ".records");
    const auto row = retry_history_save_body(env.folders, env.cached, std::nullopt, json::object());
    if (c.error) {
      ASSERT_FALSE(row.has_value()) << c.name;
      EXPECT_EQ(row.error(), *c.error) << c.name;
      EXPECT_EQ(names_in(env.pending() / ".records"), before) << c.name;
      if (c.existing) {
        EXPECT_EQ(read_bytes(env.target), *c.existing) << c.name << ": never replaced";
        EXPECT_EQ(names_in(env.target.parent_path()), std::vector<std::string>{"m-1-1.png"}) << c.name;
      }
    } else {
      ASSERT_TRUE(row.has_value()) << c.name << ": " << row.error();
      EXPECT_EQ(read_bytes(env.target), env.bytes) << c.name;
    }
    EXPECT_EQ(fs::exists(env.cached), c.source_kept) << c.name;
  }
}

TEST(RetrySave, RebuildingTheRecordOfAnImageInPlaceCopiesNothing) {
  for (const bool empty_target : {false, true}) {
    RetryEnv env;
    ScopedFileSteps steps;
    const fs::path image = env.project / "in-place.png";
    write_bytes(image, env.bytes);
    json row = {{"id", "x"}, {"pendingSave", false}, {"historyIndexPending", true}};
    row["targetPath"] = empty_target ? "" : image.string();
    env.record(image, row);
    const auto saved = retry_history_save_body(env.folders, image, std::nullopt, json::object());
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_EQ(read_bytes(image), env.bytes);
    EXPECT_TRUE(read_history_sidecar(image).has_value());
    EXPECT_FALSE(fs::exists(pending_record_path(env.folders, image)));
    EXPECT_EQ(names_in(env.project), (std::vector<std::string>{".history-metadata", "in-place.png"}));
  }
}

TEST(RetrySave, AnotherSpellingOfTheSameFileIsNeverDeletedAsTheSource) {
  RetryEnv env;
  ScopedFileSteps steps;
  // The planned target names the cached copy itself, through "./" and through a link.
  for (const fs::path& alias : {env.pending() / "." / "m-1-1.png", env.dir.path() / "link.png"}) {
    if (alias.filename() == "link.png") fs::create_symlink(env.cached, alias);
    env.record(env.cached, env.pending_row(alias));
    const auto row = retry_history_save_body(env.folders, env.cached, std::nullopt, json::object());
    ASSERT_TRUE(row.has_value()) << alias << ": " << row.error();
    EXPECT_EQ(read_bytes(env.cached), env.bytes) << alias << ": the only copy survives";
  }
}

TEST(RetrySave, AChosenFolderTakesTheModeFolderAndALocationRecord) {
  RetryEnv env;
  ScopedFileSteps steps;
  const fs::path chosen = env.dir.path() / "chosen";
  struct Case {
    json metadata;
    std::string folder;
  };
  const std::vector<Case> cases = {
      {json::object(), "自由生成"},
      {{{"mode", "毛胚渲染"}}, "毛胚图渲染"},
      {{{"mode", "AI建模"}, {"generation", {{"mode", "顶视渲染"}}}}, "室内鸟瞰图"},
  };
  for (const auto& c : cases) {
    write_bytes(env.cached, env.bytes);
    const auto row = retry_history_save_body(env.folders, env.cached, " " + chosen.string() + " ", c.metadata);
    ASSERT_TRUE(row.has_value()) << row.error();
    const fs::path target = chosen / c.folder / "m-1-1.png";
    EXPECT_EQ((*row)["filePath"], target.string());
    EXPECT_EQ(read_bytes(target), env.bytes);
    const json storage = (*row)["metadata"]["generation"]["storage"];
    EXPECT_EQ(storage["root"], chosen.string());
    EXPECT_EQ(storage["folder"], c.folder);
    EXPECT_EQ(storage["directory"], (chosen / c.folder).string());
    EXPECT_EQ(read_json(location_record_path(env.folders, target)), *row);
    EXPECT_FALSE(fs::exists(env.cached));
  }
}

// A retry into a chosen folder remembers the copy by a location record, which the listing turns into a row
// with the image's sidecar as its metadata. The page's copy of the row may hold members of any size beside
// its metadata: an 8.5 MB one is recorded and listed. Past the records' bound (lowered for the test) the
// location record leaves out the metadata's largest member; the retry answers the row whole, and the row
// listed takes its metadata, whole, from the sidecar.
TEST(RetrySave, ALocationRecordOfAnySizeTheRetryWritesIsListed) {
  RetryEnv env;
  ScopedFileSteps steps;
  const fs::path chosen = env.dir.path() / "chosen";
  const auto retry = [&](const std::string& name, const json& page_copy) {
    const fs::path cached = env.pending() / name;
    write_bytes(cached, env.bytes);
    return retry_history_save_body(env.folders, cached, chosen.string(), page_copy);
  };
  const auto listed = [&](const json& row) {
    const auto rows = list_pending_history_body(env.folders);
    EXPECT_TRUE(rows.has_value()) << rows.error();
    for (const json& r : rows.value_or(json::array())) {
      if (r.value("recoveredLocation", false) && r["filePath"] == row["filePath"]) return r["metadata"];
    }
    return json("not listed");
  };

  const std::string long_text(8'500'000, 'n');
  const auto large = retry("large-1.png", {{"id", "large"}, {"notes", long_text}, {"metadata", {{"prompt", "p"}}}});
  ASSERT_TRUE(large.has_value()) << large.error();
  EXPECT_EQ(read_bytes(location_record_path(env.folders, (*large)["filePath"].get<std::string>())).size(),
            json_compact(*large).size());
  EXPECT_EQ(listed(*large).value("prompt", ""), "p");

  const json page_copy = {{"id", "bounded"}, {"metadata", {{"prompt", std::string(5000, 'p')}, {"model", "m"}}}};
  const auto probe = retry("probe-1.png", page_copy);
  ASSERT_TRUE(probe.has_value()) << probe.error();
  ScopedRecordByteLimit lowered(json_compact(*probe).size() - 1);
  const auto bounded = retry("bound-1.png", page_copy);
  ASSERT_TRUE(bounded.has_value()) << bounded.error();
  EXPECT_EQ((*bounded)["metadata"]["prompt"], page_copy["metadata"]["prompt"]) << "the answer holds it whole";
  const json record = read_json(location_record_path(env.folders, (*bounded)["filePath"].get<std::string>()));
  EXPECT_FALSE(record["metadata"].contains("prompt"));
  EXPECT_EQ(record["metadata"]["model"], "m");
  EXPECT_EQ(listed(*bounded)["prompt"], page_copy["metadata"]["prompt"]);
}

TEST(RetrySave, ReferencesAreCopiedBesideTheTargetOnlyWhenTheyAreImages) {
  RetryEnv env;
  ScopedFileSteps steps;
  const fs::path picture = env.dir.path() / "refs" / "ref.JPG";
  const fs::path text = env.dir.path() / "refs" / "secrets.txt";
  write_bytes(picture, jpeg_bytes(700));
  write_bytes(text, "not an image");
  json row = env.pending_row(env.target);
  row["metadata"]["generation"]["referenceImages"] = {
      {{"originalPath", picture.string()}, {"name", "ref"}}, {{"path", text.string()}}, {{"name", "no path"}}, 5};
  env.record(env.cached, row);
  const auto saved = retry_history_save_body(env.folders, env.cached, std::nullopt, json::object());
  ASSERT_TRUE(saved.has_value()) << saved.error();
  const json refs = (*saved)["metadata"]["generation"]["referenceImages"];
  const fs::path copy = env.target.parent_path() / ".history-assets" / (sha256_hex(jpeg_bytes(700)) + ".JPG");
  EXPECT_EQ(read_bytes(copy), jpeg_bytes(700));
  for (const char* key : {"persistedPath", "originalPath", "path", "filePath", "thumbnailPath"}) {
    EXPECT_EQ(refs[0][key], copy.string()) << key;
  }
  EXPECT_EQ(refs[1], (json{{"path", text.string()}})) << "left alone";
  EXPECT_EQ(refs[2], (json{{"name", "no path"}}));
  EXPECT_EQ(names_in(copy.parent_path()).size(), 1u);

  // A reference image that is gone fails the retry; what was done stays done.
  RetryEnv again;
  json gone = again.pending_row(again.target);
  gone["metadata"]["generation"]["referenceImages"] = {{{"persistedPath", (again.dir.path() / "gone.png").string()}}};
  again.record(again.cached, gone);
  const auto failed = retry_history_save_body(again.folders, again.cached, std::nullopt, json::object());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), std::string("参考图不可读取: ") + std::strerror(ENOENT));
  EXPECT_TRUE(fs::exists(again.target));
  EXPECT_TRUE(fs::exists(again.cached));
  EXPECT_TRUE(fs::exists(pending_record_path(again.folders, again.cached)));
}

TEST(RetrySave, RefusalsBeforeAnythingIsTouched) {
  RetryEnv env;
  ScopedFileSteps steps;
  write_bytes(env.pending() / "notes.txt", "x");
  EXPECT_EQ(retry_history_save_body(env.folders, env.pending() / "notes.txt", std::nullopt, json::object()).error(),
            "本地图片缺失，无法重新保存");
  EXPECT_EQ(retry_history_save_body(env.folders, env.pending() / "gone.png", std::nullopt, json::object()).error(),
            "本地图片缺失，无法重新保存");
  // A record that is not an object, and page metadata that is text: both count as an empty row (not
  // pending, no target), so the image's record is rebuilt in place; no crash, no broken lock.
  write_bytes(pending_record_path(env.folders, env.cached), "[1]");
  const auto rebuilt = retry_history_save_body(env.folders, env.cached, std::nullopt, "text");
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error();
  EXPECT_EQ((*rebuilt)["filePath"], env.cached.string());
  EXPECT_TRUE(fs::exists(env.cached));
  EXPECT_FALSE(env.lock.lock().is_broken());
  // A source outside the pending folder is never deleted.
  const fs::path outside = env.dir.path() / "outside.png";
  write_bytes(outside, env.bytes);
  EXPECT_TRUE(retry_history_save_body(env.folders, outside, std::nullopt,
                                      json{{"targetPath", (env.project / "o.png").string()}}));
  EXPECT_TRUE(fs::exists(outside));

  env.lock.lock().break_for_test();
  EXPECT_EQ(retry_history_save_body(env.folders, outside, std::nullopt, json::object()).error(), "历史保存锁不可用");
}

// Files far larger than anything the client saves (1 TiB, sparse) where a retry reads under the history
// save lock: each is refused by the step that reads it, or passed over as no record, without being read
// whole; the lock stays whole and the next retry saves. An image is bounded by the largest the client saves
// into the pending folder.
TEST(RetrySave, AFileTooLargeToReadIsRefusedByItsStepAndTheLockStaysWhole) {
  ASSERT_EQ(kPendingImageByteLimit, kReceiveSizeLimit) << "a pending image is at most a gateway reply";
  constexpr std::uint64_t kHuge = std::uint64_t{1} << 40;
  const std::string exists = std::strerror(EEXIST);
  struct Case {
    const char* name;
    std::function<void(RetryEnv&)> plant;
    std::optional<std::string> error;  // none: saved
    const char* id = "generated-1-1";  // of the row saved
  };
  const std::vector<Case> cases = {
      {"the image", [&](RetryEnv& env) { fs::resize_file(env.cached, kHuge); }, "cached: 文件过大"},
      {"the image a byte above the images' bound",
       [](RetryEnv& env) { fs::resize_file(env.cached, kPendingImageByteLimit + 1); }, "cached: 文件过大"},
      {"the image at the bound", [](RetryEnv& env) { fs::resize_file(env.cached, kPendingImageByteLimit); },
       std::nullopt},
      // The page's copy stands in for a record that is none, as for any damaged one.
      {"its record",
       [&](RetryEnv& env) {
         const fs::path record = pending_record_path(env.folders, env.cached);
         fs::remove(record);
         write_bytes(record, "{");
         fs::resize_file(record, kHuge);
       },
       std::nullopt, "page"},
      {"a reference",
       [&](RetryEnv& env) {
         const fs::path reference = env.dir.path() / "refs" / "large.png";
         write_bytes(reference, png_bytes());
         fs::resize_file(reference, kHuge);
         json row = env.pending_row(env.target);
         row["metadata"]["generation"]["referenceImages"] = {{{"path", reference.string()}}};
         env.record(env.cached, row);
       },
       "参考图不可读取: 文件过大"},
      {"a file at the target",
       [&](RetryEnv& env) {
         write_bytes(env.target, env.bytes);
         fs::resize_file(env.target, kHuge);
       },
       "目标文件已存在或无法保存，未覆盖: " + exists},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In memory: the image at the bound is copied whole.
    RetryEnv env(memory_folder());
    ScopedFileSteps steps;
    env.record(env.cached, env.pending_row(env.target));
    c.plant(env);
    const json page_copy = {{"id", "page"}, {"targetPath", env.target.string()}};
    const std::uintmax_t source_size = fs::file_size(env.cached);
    const auto row = retry_history_save_body(env.folders, env.cached, std::nullopt, page_copy);
    if (c.error) {
      ASSERT_FALSE(row.has_value());
      const std::string expected =
          c.error->starts_with("cached: ") ? "读取图片失败 " + env.cached.string() + ": " + c.error->substr(8) : *c.error;
      EXPECT_EQ(row.error(), expected);
      EXPECT_TRUE(fs::exists(env.cached));
    } else {
      ASSERT_TRUE(row.has_value()) << row.error();
      EXPECT_EQ((*row)["id"], c.id);
      EXPECT_EQ(fs::file_size(env.target), source_size);
      EXPECT_FALSE(fs::exists(env.cached));
    }
    EXPECT_FALSE(env.lock.lock().is_broken());
    const fs::path next = env.pending() / "next.png";
    write_bytes(next, env.bytes);
    const auto saved = retry_history_save_body(env.folders, next, std::nullopt,
                                               json{{"targetPath", (env.project / "next.png").string()}});
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_EQ(read_bytes(env.project / "next.png"), env.bytes);
  }
}

// Whether two files hold the same bytes, read a piece at a time.
bool same_files(const fs::path& a, const fs::path& b) {
  std::ifstream first(a, std::ios::binary);
  std::ifstream second(b, std::ios::binary);
  std::vector<char> x(1 << 20);
  std::vector<char> y(1 << 20);
  while (first && second) {
    first.read(x.data(), static_cast<std::streamsize>(x.size()));
    second.read(y.data(), static_cast<std::streamsize>(y.size()));
    const auto n = static_cast<std::size_t>(first.gcount());
    if (first.gcount() != second.gcount() || std::memcmp(x.data(), y.data(), n) != 0) return false;
  }
  return first.eof() && second.eof();
}

// An image of `size` bytes: a PNG head and a tail of its own around a hole (quick to make, and a copy that
// loses or moves either end is told apart).
void make_image(const fs::path& path, std::uint64_t size, char seed) {
  write_bytes(path, png_bytes(4096, seed));
  fs::resize_file(path, size);
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>(size - 4096));
  const std::string tail = png_bytes(4096, static_cast<char>(seed + 1)).substr(8);
  file.write(tail.data(), static_cast<std::streamsize>(tail.size()));
}

// Every image the client saves is retried, into its planned target and into a chosen folder alike: images
// around the 64 MiB an image command reads, and a gateway reply's worth, are copied whole and verified; one
// past the largest the client saves (a hole, never read) is refused with the text of a read of it, and
// stays pending.
TEST(RetrySave, EveryImageTheClientSavesIsRetriedAndOneLargerIsRefused) {
  constexpr std::uint64_t kMB = 1'000'000;
  struct Case {
    const char* name;
    std::uint64_t size;
    bool chosen;
    bool saved;
  };
  const std::vector<Case> cases = {
      {"60 MB into its target", 60 * kMB, false, true},
      {"70 MB into its target", 70 * kMB, false, true},
      {"70 MB into a chosen folder", 70 * kMB, true, true},
      {"150 MB into a chosen folder", 150 * kMB, true, true},
      {"a byte past the bound into its target", kPendingImageByteLimit + 1, false, false},
      {"a byte past the bound into a chosen folder", kPendingImageByteLimit + 1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RetryEnv env(memory_folder());
    ScopedFileSteps steps;
    make_image(env.cached, c.size, 'k');
    env.record(env.cached, env.pending_row(env.target));
    const fs::path chosen = env.dir.path() / "chosen";
    const fs::path keep = env.dir.path() / "source.png";
    if (c.saved) fs::copy_file(env.cached, keep);
    const auto row = retry_history_save_body(env.folders, env.cached,
                                             c.chosen ? std::optional(chosen.string()) : std::nullopt, json::object());
    if (!c.saved) {
      ASSERT_FALSE(row.has_value());
      EXPECT_EQ(row.error(), "读取图片失败 " + env.cached.string() + ": 文件过大");
      EXPECT_TRUE(fs::exists(env.cached));
      EXPECT_TRUE(fs::exists(pending_record_path(env.folders, env.cached)));
      continue;
    }
    ASSERT_TRUE(row.has_value()) << row.error();
    const fs::path target = (*row)["filePath"].get<std::string>();
    EXPECT_EQ(target.parent_path(), c.chosen ? chosen / "室内鸟瞰图" : env.target.parent_path());
    EXPECT_TRUE(same_files(target, keep));
    EXPECT_FALSE(fs::exists(env.cached));
    EXPECT_EQ(names_in(target.parent_path()), (std::vector<std::string>{".history-metadata", "m-1-1.png"}));
  }
}

// The copy is read back against its source: one that differs anywhere (here changed once it is in place,
// in its first piece or its last) fails the retry, and the image stays pending.
TEST(RetrySave, ACopyThatDiffersFromItsSourceFailsTheRetry) {
  constexpr std::uint64_t kSize = 3'000'000;
  for (const std::uint64_t at : {std::uint64_t{100}, kSize - 1}) {
    SCOPED_TRACE(at);
    RetryEnv env(memory_folder());
    make_image(env.cached, kSize, 'v');
    env.record(env.cached, env.pending_row(env.target));
    ScopedFileSteps steps([&](FileOp op, const fs::path& path) {
      if (op == FileOp::SyncFolder && path == env.target.parent_path() && fs::exists(env.target)) {
        std::fstream file(env.target, std::ios::binary | std::ios::in | std::ios::out);
        file.seekp(static_cast<std::streamoff>(at));
        file.put('!');
      }
      return 0;
    });
    const auto row = retry_history_save_body(env.folders, env.cached, std::nullopt, json::object());
    ASSERT_FALSE(row.has_value());
    EXPECT_EQ(row.error(), "保存图片校验失败");
    EXPECT_TRUE(fs::exists(env.cached));
    EXPECT_TRUE(fs::exists(pending_record_path(env.folders, env.cached)));
  }
}

// An image that cannot be read while it is copied is named with the cause, as a read of it is; nothing is
// left beside the target and the image stays pending.
TEST(RetrySave, AnImageThatCannotBeReadWhileCopiedIsNamedWithTheCause) {
  RetryEnv env;
  env.record(env.cached, env.pending_row(env.target));
  ScopedFileSteps steps(faults_hook({{FileOp::Read, env.cached.string(), EIO}}));
  const auto row = retry_history_save_body(env.folders, env.cached, std::nullopt, json::object());
  ASSERT_FALSE(row.has_value());
  EXPECT_EQ(row.error(), "读取图片失败 " + env.cached.string() + ": " + std::strerror(EIO));
  EXPECT_EQ(names_in(env.target.parent_path()), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(env.cached));
}

// A stop of the task ends the copy between its pieces: nothing is published or left beside the target,
// and the image stays pending for a later retry.
TEST(RetrySave, AStopOfTheTaskEndsTheCopyAndTheImageStaysPending) {
  RetryEnv env(memory_folder());
  make_image(env.cached, 8 * 1'000'000, 's');
  env.record(env.cached, env.pending_row(env.target));
  const auto task = TaskContext::create();
  int pieces = 0;
  ScopedFileSteps steps([&](FileOp op, const fs::path& path) {
    if (op == FileOp::Write && path.parent_path() == env.target.parent_path() && ++pieces == 3) task->cancel();
    return 0;
  });
  CurrentTaskScope scope(task.get());
  const auto row = retry_history_save_body(env.folders, env.cached, std::nullopt, json::object());
  ASSERT_FALSE(row.has_value());
  EXPECT_TRUE(row.error().starts_with("写入图片临时文件失败 " + env.target.parent_path().string())) << row.error();
  EXPECT_TRUE(row.error().ends_with(std::strerror(ECANCELED))) << row.error();
  EXPECT_EQ(pieces, 3) << "no piece after the stop, and no second attempt";
  EXPECT_EQ(names_in(env.target.parent_path()), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(env.cached));
  EXPECT_TRUE(fs::exists(pending_record_path(env.folders, env.cached)));
}

// A stop that comes once the copy is in place ends its comparison with the image between the pieces; the
// image stays pending, and the next retry finds its copy there and saves it.
TEST(RetrySave, AStopWhileTheCopyIsComparedEndsTheRetryAndTheNextOneSavesIt) {
  RetryEnv env(memory_folder());
  make_image(env.cached, 8 * 1'000'000, 's');
  env.record(env.cached, env.pending_row(env.target));
  {
    const auto task = TaskContext::create();
    ScopedFileSteps steps([&](FileOp op, const fs::path& path) {
      if (op == FileOp::Publish && path == env.target) task->cancel();
      return 0;
    });
    CurrentTaskScope scope(task.get());
    const auto row = retry_history_save_body(env.folders, env.cached, std::nullopt, json::object());
    ASSERT_FALSE(row.has_value());
    EXPECT_EQ(row.error(), "读取图片失败 " + env.cached.string() + ": " + std::strerror(ECANCELED));
  }
  EXPECT_TRUE(fs::exists(env.target));
  EXPECT_TRUE(fs::exists(env.cached));
  EXPECT_TRUE(fs::exists(pending_record_path(env.folders, env.cached)));
  const auto again = retry_history_save_body(env.folders, env.cached, std::nullopt, json::object());
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_FALSE(fs::exists(env.cached));
}

// A client with nearly all its descriptors taken: a retry saves the image, or fails with the text of the
// step that could not be done followed by the cause; never a bare cause, and never "missing" for an image
// that is there. Into the planned target and into a chosen folder alike.
TEST(RetrySave, AtTheDescriptorLimitEachFailureNamesItsStep) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers open descriptors of their own";
#endif
  const std::string cause = ": " + std::string(std::strerror(EMFILE));
  // The steps' own texts, each followed by a path and the cause.
  const std::vector<std::string> heads = {
      "读取图片失败 ",           "读取历史恢复记录目录失败 ",     "创建图片目录失败 ",     "创建图片临时文件失败 ",
      "写入图片临时文件失败 ",   "提交图片临时文件失败 ",         "创建生成历史日志目录失败 ", "写入生成历史详情失败 ",
      "提交生成历史详情失败 ",   "保存生成历史详情失败 ",         "创建历史恢复记录目录失败 ", "创建历史恢复记录临时文件失败 "};
  for (const bool chosen : {false, true}) {
    std::optional<int> saved_from;
    for (int free = 0; free <= 8; ++free) {
      SCOPED_TRACE(std::string(chosen ? "into a chosen folder, " : "into its target, ") + std::to_string(free) +
                   " descriptors free");
      RetryEnv env;
      ScopedFileSteps steps;
      env.record(env.cached, env.pending_row(env.target));
      const std::optional<std::string> folder =
          chosen ? std::optional((env.dir.path() / "chosen").string()) : std::nullopt;
      const std::string answer = answer_with_free_descriptors(free, [&] {
        auto row = retry_history_save_body(env.folders, env.cached, folder, json::object());
        return row ? "saved " + (*row)["filePath"].get<std::string>() : row.error();
      });
      if (free == 0) {
        EXPECT_EQ(answer, "读取图片失败 " + env.cached.string() + cause);
      }
      if (answer.starts_with("saved ")) {
        if (!saved_from) saved_from = free;
        EXPECT_EQ(read_bytes(answer.substr(6)), env.bytes);
        continue;
      }
      EXPECT_FALSE(saved_from) << "failed with more descriptors than a save took: " << answer;
      EXPECT_TRUE(answer.ends_with(cause)) << answer;
      EXPECT_TRUE(std::any_of(heads.begin(), heads.end(), [&](const std::string& head) { return answer.starts_with(head); }))
          << answer;
      EXPECT_TRUE(fs::exists(env.cached));
    }
    EXPECT_TRUE(saved_from) << "never saved";
  }
}

// A retry whose image folder cannot be made (a read-only file system, no inode left) names that folder with
// the cause, as the writer of images does; the image stays pending.
TEST(RetrySave, AFolderThatCannotBeMadeIsNamedWithTheCause) {
  for (const int error : {EROFS, ENOSPC}) {
    for (const bool chosen : {false, true}) {
      SCOPED_TRACE(std::string(std::strerror(error)) + (chosen ? ", a chosen folder" : ", its target"));
      RetryEnv env;
      ScopedFileSteps steps(faults_hook({{FileOp::MakeFolder, "自由生成", error}}));
      // Into its planned target; without a record, into the chosen folder's default mode folder.
      if (!chosen) env.record(env.cached, env.pending_row(env.target));
      const fs::path chosen_folder = env.dir.path() / "chosen";
      const auto row = retry_history_save_body(
          env.folders, env.cached, chosen ? std::optional(chosen_folder.string()) : std::nullopt, json::object());
      ASSERT_FALSE(row.has_value());
      const fs::path folder = chosen ? chosen_folder / "自由生成" : env.target.parent_path();
      EXPECT_EQ(row.error(), "创建图片目录失败 " + folder.string() + ": " + std::strerror(error));
      EXPECT_TRUE(fs::exists(env.cached));
      EXPECT_EQ(fs::exists(pending_record_path(env.folders, env.cached)), !chosen);
    }
  }
}

// An image's record that cannot be opened for want of descriptors is not taken for a missing one: the
// page's copy (here without a target) must not stand in for it, and nothing is saved or removed.
TEST(RetrySave, ARecordThatCannotBeOpenedForWantOfDescriptorsFailsTheRetry) {
  RetryEnv env;
  const fs::path record = pending_record_path(env.folders, env.cached);
  ScopedFileSteps steps([&](FileOp op, const fs::path& path) { return op == FileOp::Open && path == record ? EMFILE : 0; });
  env.record(env.cached, env.pending_row(env.target));
  const auto row = retry_history_save_body(env.folders, env.cached, std::nullopt, json::object());
  ASSERT_FALSE(row.has_value());
  EXPECT_EQ(row.error(), "读取历史恢复记录目录失败 " + record.parent_path().string() + ": " + std::strerror(EMFILE));
  EXPECT_TRUE(fs::exists(env.cached));
  EXPECT_TRUE(fs::exists(record));
  EXPECT_FALSE(fs::exists(env.target));
}

// The sidecar read back once it is written: one that cannot be looked at for want of descriptors or memory
// fails the retry with the step's text and the cause, one that is not there (or not readable) with the
// step's text alone. The record stays for a later retry.
TEST(RetrySave, ASidecarThatCannotBeReadBackNamesItsStep) {
  const struct {
    int error;
    std::string text;
  } cases[] = {
      {EMFILE, "历史记录校验失败: " + std::string(std::strerror(EMFILE))},
      {ENOMEM, "历史记录校验失败: " + std::string(std::strerror(ENOMEM))},
      {EACCES, "历史记录校验失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    RetryEnv env;
    env.record(env.cached, env.pending_row(env.target));
    const fs::path sidecar = history_sidecar_path(env.target);
    ScopedFileSteps steps([&](FileOp op, const fs::path& path) { return op == FileOp::Open && path == sidecar ? c.error : 0; });
    const auto row = retry_history_save_body(env.folders, env.cached, std::nullopt, json::object());
    ASSERT_FALSE(row.has_value());
    EXPECT_EQ(row.error(), c.text);
    EXPECT_TRUE(fs::exists(sidecar)) << "written before it was read back";
    EXPECT_TRUE(fs::exists(pending_record_path(env.folders, env.cached)));
  }
}

TEST(RetrySave, TheCommandAllowsTheSavedImage) {
  RetryEnv env;
  ScopedFileSteps steps;
  env.record(env.cached, env.pending_row(env.target));
  AssetScope scope;
  const auto row = retry_history_save(env.folders, scope, env.cached.string(), std::nullopt, json::object());
  ASSERT_TRUE(row.has_value()) << row.error();
  EXPECT_TRUE(scope.allows(env.target));
}

}  // namespace
}  // namespace calvisk
