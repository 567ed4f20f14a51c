// The download's file steps as a real child process makes them: the part file is created exclusively,
// written, flushed to the disk and closed before it is renamed to the final name, after which the folder
// is flushed; a failing write, flush or rename leaves neither a part file nor a final file behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fake/fake_folders.hpp"
#include "session/session_store.hpp"
#include "support/file_trace.hpp"
#include "support/video_host.hpp"
#include "video/video_download.hpp"

namespace calvisk {
namespace {

namespace fs = std::filesystem;
using test::Args;
using test::FileOp;
using test::FileTrace;
using test::Step;
using test::TracedExit;
using test::TracedScenario;

// Downloads a 200,000-byte video into root/project as task "trace-1" and prints "result: ok" or
// "result: <error text>".
const TracedScenario kDownload("video.download", [](const fs::path& root, const Args&) {
  test::VideoHost host;
  host.video("/v.mp4", 200'000, 16 * 1024);
  FakeFolders folders(root / "unused");
  SessionStore store;
  VideoDownloadLocks locks;
  VideoContext context{store, folders};
  context.download_locks = &locks;
  auto saved = download_generated_video(context, host.url("/v.mp4"), "trace-1", (root / "project").string());
  std::printf("result: %s\n", saved ? "ok" : saved.error().c_str());
  return saved ? 0 : 1;
});

class VideoDownloadTrace : public ::testing::Test {
 protected:
  VideoDownloadTrace() { fs::create_directories(trace.root() / "project"); }

  std::vector<std::string> project_files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(trace.root() / "project")) names.push_back(entry.path().filename());
    return names;
  }

  FileTrace trace;
};

TEST_F(VideoDownloadTrace, ThePartFileIsFlushedBeforeItIsRenamed) {
  const TracedExit exit = trace.run(kDownload);
  ASSERT_EQ(exit.exit_code, 0) << exit.output;
  EXPECT_NE(exit.output.find("result: ok"), std::string::npos) << exit.output;
  const auto events = trace.events();
  EXPECT_TRUE(test::in_order(events, {Step{FileOp::Open, "*/project/trace-1.*.mp4.part"},
                                      Step{FileOp::Write, "*/project/trace-1.*.mp4.part"},
                                      Step{FileOp::Sync, "*/project/trace-1.*.mp4.part"},
                                      Step{FileOp::Close, "*/project/trace-1.*.mp4.part"},
                                      Step{FileOp::Rename, "*/project/trace-1.mp4", true},
                                      Step{FileOp::Sync, (trace.root() / "project").string()}}))
      << test::describe(events);
  bool exclusive = false;
  for (const auto& e : events) {
    // Opened for writing only as a new file; the read-only open that holds its lock comes after.
    if (e.op == FileOp::Open && e.path.ends_with(".mp4.part") && (e.flags & O_ACCMODE) != O_RDONLY) {
      exclusive = (e.flags & O_CREAT) && (e.flags & O_EXCL);
    }
    // Nothing ever writes the final name directly (it is only opened read-only, to see whether a
    // finished video is there).
    EXPECT_FALSE(e.op == FileOp::Open && e.path.ends_with("/trace-1.mp4") && (e.flags & O_ACCMODE) != O_RDONLY)
        << e.describe();
  }
  EXPECT_TRUE(exclusive) << test::describe(events);
  EXPECT_EQ(project_files(), std::vector<std::string>{"trace-1.mp4"});
  EXPECT_EQ(fs::file_size(trace.root() / "project" / "trace-1.mp4"), 200'000u);
}

TEST_F(VideoDownloadTrace, AFailingStepLeavesNothingBehind) {
  struct Case {
    FileOp op;
    std::string pattern;
    int error;
    std::string result;
  };
  const std::vector<Case> cases{
      {FileOp::Write, "*.mp4.part", ENOSPC, "写入生成视频失败: No space left on device"},
      {FileOp::Sync, "*.mp4.part", EIO, "提交生成视频文件失败: Input/output error"},
      {FileOp::Rename, "*/trace-1.mp4", EROFS, "保存生成视频失败: Read-only file system"},
  };
  for (const auto& c : cases) {
    trace.clear_rules();
    trace.fail(c.op, c.pattern, c.error);
    const TracedExit exit = trace.run(kDownload);
    EXPECT_EQ(exit.exit_code, 1) << exit.output;
    EXPECT_NE(exit.output.find("result: " + c.result + "\n"), std::string::npos) << exit.output;
    EXPECT_TRUE(project_files().empty()) << c.result;
  }
}

TEST_F(VideoDownloadTrace, AKilledDownloadsPartGoesWithTheNextDownloadIntoTheFolder) {
  trace.kill_at(FileOp::Rename, "*/project/trace-1.mp4");
  const TracedExit killed = trace.run(kDownload);
  ASSERT_EQ(killed.signal, SIGKILL) << killed.output;
  const auto left = project_files();
  ASSERT_EQ(left.size(), 1u);
  ASSERT_TRUE(left[0].starts_with("trace-1.") && left[0].ends_with(".mp4.part")) << left[0];
  // The part of a download that still runs (this test's process holds its lock) is not touched, nor a
  // browser's unfinished download that merely looks like one.
  const std::string alive = "trace-2.calvisk-tmp-00000000000000aa.mp4.part";
  const std::string browsers = "clip.2024.05.mp4.part";
  fs::copy_file(trace.root() / "project" / left[0], trace.root() / "project" / alive);
  fs::copy_file(trace.root() / "project" / left[0], trace.root() / "project" / browsers);
  const int held = ::open((trace.root() / "project" / alive).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  trace.clear_rules();
  const TracedExit next = trace.run(kDownload);
  ::close(held);
  ASSERT_EQ(next.exit_code, 0) << next.output;
  auto files = project_files();
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{browsers, "trace-1.mp4", alive}));
}

}  // namespace
}  // namespace calvisk
