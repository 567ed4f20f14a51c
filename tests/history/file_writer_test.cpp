// The writer of images and records: folders made, atomic replacement, its messages per failing step,
// retries with their pauses, exclusive publishing and temporary names of its own.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "core/runtime.hpp"
#include "history/file_writer.hpp"
#include "history_fixture.hpp"

namespace calvisk {
namespace {

using namespace test;
using namespace std::chrono_literals;

TEST(FileWriter, MakesMissingFoldersAndReplacesAtomicallyLeavingNothingElse) {
  TempDir dir;
  ScopedFileSteps steps;
  const fs::path target = dir.path() / "a" / "b" / "客厅-1-1.png";
  ASSERT_TRUE(write_file_with_parents(target, "first").has_value());
  EXPECT_EQ(read_bytes(target), "first");
  ASSERT_TRUE(write_file_with_parents(target, "second").has_value());
  EXPECT_EQ(read_bytes(target), "second");
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"客厅-1-1.png"});
  // A root has no folder to write into.
  EXPECT_EQ(write_file_with_parents("/", "x").error(), "保存路径缺少父目录");
}

TEST(FileWriter, EachFailingStepHasItsMessageAndTheOldContentStays) {
  TempDir dir;
  const fs::path target = dir.path() / "p" / "photo";
  write_bytes(target, "old");
  const std::string err = std::strerror(ENOSPC);
  struct Case {
    FileOp op;
    std::string head;
  };
  const std::vector<Case> cases = {
      {FileOp::CreateTemp, "创建图片临时文件失败 "},
      {FileOp::Write, "写入图片临时文件失败 "},
      {FileOp::Sync, "写入图片临时文件失败 "},
      {FileOp::Publish, "提交图片临时文件失败 "},
  };
  // Each case fails one file step with ENOSPC on every attempt, so the write exhausts its attempts
  // and the last temporary name and message can be checked against the target's untouched old
  // content.
  for (const auto& c : cases) {
    std::vector<fs::path> temps;
    std::mutex mutex;
    // The hook runs under a mutex, records every temporary path it sees at CreateTemp, and fails
    // only the case's operation.
    ScopedFileSteps steps([&](FileOp op, const fs::path& path) {
      std::lock_guard lock(mutex);
      if (op == FileOp::CreateTemp) temps.push_back(path);
      return op == c.op ? ENOSPC : 0;
    });
    const auto written = write_file_with_parents(target, "new");
    ASSERT_FALSE(written.has_value()) << c.head;
    // The third temporary's name carries the attempt number, as in ".photo.3.<...>.part", since
    // the target has no extension to keep.
    ASSERT_EQ(temps.size(), 3u) << c.head << ": three attempts";
    // A target without an extension names its temporary files after the whole name.
    EXPECT_TRUE(temps[2].filename().string().starts_with(".photo.3.")) << temps[2];
    EXPECT_EQ(temps[2].extension(), ".part");
    // The message is the step's head plus the last temporary's path; only Publish adds " -> " and
    // the target, and every message ends with ": " and the strerror text.
    std::string expected = c.head + temps[2].string();
    if (c.op == FileOp::Publish) expected += " -> " + target.string();
    EXPECT_EQ(written.error(), expected + ": " + err);
    EXPECT_EQ(read_bytes(target), "old") << c.head;
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"photo"}) << c.head << ": no temporary file";
  }
  // Making the folder fails with EACCES, and the message names the whole parent folder the write
  // needed, q/r.
  ScopedFileSteps steps(faults_hook({{FileOp::MakeFolder, "/q", EACCES}}));
  EXPECT_EQ(write_file_with_parents(dir.path() / "q" / "r" / "x.png", "new").error(),
            "创建图片目录失败 " + (dir.path() / "q" / "r").string() + ": " + std::strerror(EACCES));
}

TEST(FileWriter, RetriesAfterItsPausesAndSucceedsOnALaterAttempt) {
  TempDir dir;
  const fs::path target = dir.path() / "x.png";
  int attempts = 0;
  // Only Write steps count: the first two return EIO and the third succeeds, so attempts ends at
  // 3.
  ScopedFileSteps steps([&](FileOp op, const fs::path&) {
    if (op != FileOp::Write) return 0;
    return ++attempts <= 2 ? EIO : 0;
  });
  // Short pauses keep the test quick; together they give the 40 + 80 = 120 ms lower bound checked
  // below.
  set_write_retry_pauses({40ms, 80ms});
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(write_file_with_parents(target, "bytes").has_value());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(read_bytes(target), "bytes");
  EXPECT_GE(elapsed, 120ms) << "both pauses are taken";
}

// The short pause comes first: 1 s after the first failed attempt, 3 s after the second.
TEST(FileWriter, TheShortPauseComesBeforeTheLongOne) {
  EXPECT_EQ(WriteRetryPauses{}.after_first, 1s);
  EXPECT_EQ(WriteRetryPauses{}.after_second, 3s);
  EXPECT_EQ(write_retry_pauses().after_first, 1s) << "the process starts with the same pauses";
  EXPECT_EQ(write_retry_pauses().after_second, 3s);

  TempDir dir;
  std::vector<std::chrono::steady_clock::time_point> starts;
  // Each attempt's start is taken at CreateTemp; Write fails while one or two starts are recorded,
  // so attempts 1 and 2 fail and attempt 3 succeeds.
  ScopedFileSteps steps([&](FileOp op, const fs::path&) {
    if (op == FileOp::CreateTemp) starts.push_back(std::chrono::steady_clock::now());
    return op == FileOp::Write && starts.size() <= 2 ? EIO : 0;
  });
  // Far apart, so that each gap can only have come from its own pause.
  set_write_retry_pauses({50ms, 600ms});
  ASSERT_TRUE(write_file_with_parents(dir.path() / "x.png", "bytes").has_value());
  ASSERT_EQ(starts.size(), 3u);
  // The gap from attempt 1 to 2 can only be the 50 ms pause, and the gap from 2 to 3 only the 600
  // ms pause.
  EXPECT_GE(starts[1] - starts[0], 50ms);
  EXPECT_GE(starts[2] - starts[1], 600ms) << "the long pause is the second one";
}

TEST(FileWriter, AStoppedTaskCutsThePausesShort) {
  TempDir dir;
  std::atomic<int> attempts{0};
  ScopedFileSteps steps([&](FileOp op, const fs::path&) {
    if (op == FileOp::Write) ++attempts;
    return op == FileOp::Write ? EIO : 0;
  });
  // With 30 s pauses, a join well under 10 s can only come from the cancel cutting the pause
  // short.
  set_write_retry_pauses({30s, 30s});
  auto task = Runtime::instance().spawn([&] { return write_file_with_parents(dir.path() / "x.png", "b"); });
  while (attempts.load() == 0) std::this_thread::sleep_for(1ms);
  const auto start = std::chrono::steady_clock::now();
  task.context()->cancel();
  auto result = task.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("写入图片临时文件失败 ")) << result.error();
  // One attempt only: after the cancel no further attempt is made, and the first attempt's Write
  // error is returned.
  EXPECT_EQ(attempts.load(), 1);
}

TEST(FileWriter, ANewFileNeverReplacesAnExistingOne) {
  TempDir dir;
  int publishes = 0;
  ScopedFileSteps steps([&](FileOp op, const fs::path&) {
    // Counting publishes shows how often the exclusive publish was tried.
    publishes += op == FileOp::Publish;
    return 0;
  });
  const fs::path target = dir.path() / "taken.png";
  write_bytes(target, "user's");
  const auto written = write_new_file_with_parents(target, "ours");
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().name_taken);
  EXPECT_EQ(written.error().cause, std::strerror(EEXIST));
  // A taken name fails with name_taken set and EEXIST as its cause on the first publish, and the
  // user's file is left as it was.
  EXPECT_EQ(publishes, 1) << "a taken name is not tried again";
  EXPECT_EQ(read_bytes(target), "user's");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken.png"});
  ASSERT_TRUE(write_new_file_with_parents(dir.path() / "free.png", "ours").has_value());
  EXPECT_EQ(read_bytes(dir.path() / "free.png"), "ours");
}

TEST(FileWriter, TemporaryNamesAreOwnedByOneWriterAndTheOldFixedNamesAreCleanedUp) {
  TempDir dir;
  std::mutex mutex;
  std::vector<fs::path> temps;
  ScopedFileSteps steps([&](FileOp op, const fs::path& path) {
    std::lock_guard lock(mutex);
    if (op == FileOp::CreateTemp) temps.push_back(path);
    return 0;
  });
  const fs::path target = dir.path() / "same.png";
  // Files under names that look like a writer's temporaries carry no mark of the client's: they may be
  // anyone's, and stay.
  write_bytes(dir.path() / "same.1.part", "someone's");
  write_bytes(dir.path() / "same.3.part", "someone's");
  write_bytes(dir.path() / "other.1.part", "another target's");
  std::vector<std::thread> writers;
  // Eight threads write the same target at once, each with 1000 copies of its own letter, 'a' to
  // 'h'.
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] { EXPECT_TRUE(write_file_with_parents(target, std::string(1000, char('a' + i))).has_value()); });
  }
  for (auto& t : writers) t.join();
  // Every recorded temporary path is distinct, so no two attempts share a temporary name.
  const std::set<fs::path> distinct(temps.begin(), temps.end());
  EXPECT_EQ(distinct.size(), temps.size());
  const std::string content = read_bytes(target);
  EXPECT_EQ(content.size(), 1000u);
  // The target holds one writer's whole content, not a mix of several writers' bytes.
  EXPECT_EQ(content, std::string(1000, content[0])) << "one writer's whole content";
  // Only the planted look-alikes and the target remain: no temporary of the eight writers is left,
  // and the planted files keep their content.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"other.1.part", "same.1.part", "same.3.part", "same.png"}));
  EXPECT_EQ(read_bytes(dir.path() / "other.1.part"), "another target's");
}

}  // namespace
}  // namespace calvisk
