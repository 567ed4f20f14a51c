// Crash safety by killing: the writer runs in a child process that is killed with SIGKILL before its
// n-th file operation, for every n until it finishes; after each kill the parent looks at what a reader
// finds. The sidecar write must leave the old or the new document, and the image save and the retry must
// never lose an image or leave a part of one under a final name.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include "history/generated_image_save.hpp"
#include "history/history_sidecar.hpp"
#include "history/pending_listing.hpp"
#include "history/pending_records.hpp"
#include "history/project_listing.hpp"
#include "history/retry_save.hpp"
#include "history_fixture.hpp"

namespace calvisk {
namespace {

using namespace test;
using nlohmann::json;

// More steps than any of these writers takes; reaching it means the kill loop is broken.
constexpr int kStepLimit = 400;

// Runs `work` in a child killed before its `kill_at`-th file operation. True when the child was killed,
// false when it finished first.
bool run_killed_at(int kill_at, const std::function<void()>& work) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    set_write_retry_pauses({std::chrono::milliseconds(0), std::chrono::milliseconds(0)});
    int steps = 0;
    set_file_step_hook([&steps, kill_at](FileOp, const fs::path&) {
      if (++steps == kill_at) ::raise(SIGKILL);
      return 0;
    });
    work();
    ::_exit(0);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  if (WIFSIGNALED(status)) {
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    return true;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return false;
}

TEST(CrashKill, ASidecarWriteLeavesTheOldOrTheNewDocument) {
  for (const bool legacy : {false, true}) {
    int kills = 0;
    for (int step = 1; step < kStepLimit; ++step) {
      TempDir dir(memory_folder());
      const fs::path media = dir.path() / "a.png";
      if (legacy) {
        write_bytes(legacy_history_sidecar_path(media), R"({"v":"old"})");
      } else {
        ASSERT_TRUE(write_history_sidecar(media, json{{"v", "old"}}));
      }
      const bool killed = run_killed_at(step, [&] { (void)write_history_sidecar(media, json{{"v", "new"}}); });
      const auto found = read_history_sidecar(media);
      ASSERT_TRUE(found.has_value()) << "killed at step " << step << (legacy ? " (legacy)" : "");
      const std::string v = found->value("v", "");
      EXPECT_TRUE(v == "old" || v == "new") << "step " << step << ": " << found->dump();
      if (!killed) {
        EXPECT_EQ(v, "new");
        break;
      }
      ++kills;
      // The next write finds its way over whatever the kill left.
      ASSERT_TRUE(write_history_sidecar(media, json{{"v", "after"}}));
      EXPECT_EQ(read_history_sidecar(media)->at("v"), "after");
    }
    EXPECT_GE(kills, 4) << "the write has at least its create, write, sync and publish steps";
  }
}

struct ImageCheck {
  std::vector<std::string> images;

  // Every media file under a final name holds one whole image; answers which images exist somewhere.
  std::set<std::size_t> whole_images(const std::vector<fs::path>& folders) const {
    std::set<std::size_t> found;
    for (const auto& folder : folders) {
      std::error_code ec;
      for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
        if (!entry.is_regular_file() || !(entry.path().extension() == ".png" || entry.path().extension() == ".jpg")) continue;
        if (entry.path().parent_path().filename() == ".history-assets") continue;
        const std::string bytes = read_bytes(entry.path());
        const auto it = std::find(images.begin(), images.end(), bytes);
        EXPECT_NE(it, images.end()) << "a part of an image under a final name: " << entry.path();
        if (it != images.end()) found.insert(static_cast<std::size_t>(it - images.begin()));
      }
    }
    return found;
  }
};

TEST(CrashKill, AnImageSaveNeverLosesAnImageOnceItIsOnDisk) {
  const std::vector<DecodedImage> images = {{png_bytes(700, 'a'), "image/png", "s"}, {jpeg_bytes(900), "image/jpeg", "s"}};
  const ImageCheck check{{images[0].bytes, images[1].bytes}};
  std::set<std::size_t> seen;
  int kills = 0;
  for (int step = 1; step < kStepLimit; ++step) {
    HistoryEnv env(memory_folder());
    const fs::path project = env.save_root() / "客厅";
    const bool killed = run_killed_at(step, [&] {
      (void)save_generated_image(env.folders, images, std::nullopt, "模型", "客厅", json{{"prompt", "p"}},
                                 [] { return std::uint64_t{1'700'000'000'000}; });
    });
    const auto present = check.whole_images({env.pending(), project});
    for (const std::size_t i : seen) EXPECT_TRUE(present.contains(i)) << "image " << i << " lost at step " << step;
    seen.insert(present.begin(), present.end());

    // Whatever is on disk is found again: in the project listing or the pending listing, and a retry of
    // each pending row brings it into a project folder.
    const auto listed = list_project_media(project, 200);
    ASSERT_TRUE(listed.has_value());
    const auto pending = list_pending_history_body(env.folders);
    ASSERT_TRUE(pending.has_value()) << pending.error();
    std::set<std::string> pending_files;
    for (const auto& row : *pending) {
      if (row.value("pendingSave", false) == true && fs::exists(row.value("filePath", ""))) {
        pending_files.insert(row["filePath"].get<std::string>());
      }
    }
    for (const auto& name : names_in(env.pending())) {
      if (name.ends_with(".png") || name.ends_with(".jpg")) {
        EXPECT_TRUE(pending_files.contains((env.pending() / name).string())) << name << " unlisted after step " << step;
      }
    }
    const fs::path chosen = env.dir.path() / "chosen";
    for (const auto& file : pending_files) {
      json row;
      for (const auto& r : *pending) {
        if (r["filePath"] == file && r.value("pendingSave", false) == true) row = r;
      }
      const bool planned = !row.value("targetPath", "").empty();
      const auto retried = retry_history_save_body(env.folders, file, planned ? std::nullopt : std::optional(chosen.string()), row);
      EXPECT_TRUE(retried.has_value()) << "step " << step << ": " << (retried ? "" : retried.error());
    }
    EXPECT_EQ(check.whole_images({project, chosen}), present) << "after recovery, step " << step;
    if (!killed) {
      EXPECT_EQ(present, (std::set<std::size_t>{0, 1}));
      break;
    }
    ++kills;
  }
  EXPECT_GE(kills, 20);
}

TEST(CrashKill, ARetryNeverLosesTheImageAndCanBeRepeated) {
  const std::string bytes = png_bytes(800, 'r');
  const ImageCheck check{{bytes}};
  int kills = 0;
  for (int step = 1; step < kStepLimit; ++step) {
    HistoryEnv env(memory_folder());
    const fs::path project = env.save_root() / "客厅";
    // A real pending image: the project folder could not be made when it was saved.
    fs::path cached;
    {
      ScopedFileSteps fail_project(faults_hook({{FileOp::MakeFolder, "客厅", EACCES}}));
      const std::vector<DecodedImage> one = {{bytes, "image/png", "s"}};
      const auto saved = save_generated_image(env.folders, one, std::nullopt, "模型", "客厅", json::object());
      ASSERT_TRUE(saved.has_value());
      cached = saved->rows[0]["filePath"].get<std::string>();
    }
    ASSERT_EQ(cached.parent_path(), env.pending());
    const bool killed = run_killed_at(step, [&] {
      (void)retry_history_save_body(env.folders, cached, std::nullopt, json::object());
    });
    EXPECT_EQ(check.whole_images({env.pending(), project}), std::set<std::size_t>{0}) << "step " << step;

    // Repeating the retry from what the listing shows finishes the job.
    if (fs::exists(cached)) {
      const auto rows = list_pending_history_body(env.folders);
      ASSERT_TRUE(rows.has_value());
      json row = json::object();
      for (const auto& r : *rows) {
        if (r["filePath"] == cached.string()) row = r;
      }
      const auto again = retry_history_save_body(env.folders, cached, std::nullopt, row);
      ASSERT_TRUE(again.has_value()) << "step " << step << ": " << again.error();
    }
    EXPECT_FALSE(fs::exists(cached)) << "step " << step;
    const fs::path target = project / cached.filename();
    EXPECT_EQ(read_bytes(target), bytes) << "step " << step;
    EXPECT_TRUE(read_history_sidecar(target).has_value()) << "step " << step;
    if (!killed) break;
    ++kills;
  }
  EXPECT_GE(kills, 10);
}

}  // namespace
}  // namespace calvisk
