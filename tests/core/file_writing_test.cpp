#include "core/file_writing.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/folder.hpp"

namespace calvisk {
namespace {

namespace fs = std::filesystem;

class FileWritingTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "calvisk-writing-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  static void put(const fs::path& path, std::string_view content) {
    std::ofstream(path, std::ios::binary) << content;
  }

  // Everything in the folder, for checking that no temporary file was left behind.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  fs::path dir_;
};

TEST_F(FileWritingTest, WritesNewAndReplacesExistingFiles) {
  const fs::path target = dir_ / "记录.json";
  ASSERT_TRUE(write_file_atomic(target, "first").has_value());
  EXPECT_EQ(read(target), "first");
  const std::string binary("\0\xFF\n", 3);
  ASSERT_TRUE(write_file_atomic(target, binary).has_value());
  EXPECT_EQ(read(target), binary);
  ASSERT_TRUE(write_file_atomic(target, "").has_value());
  EXPECT_EQ(read(target), "");
  EXPECT_EQ(entries(), std::set<std::string>{"记录.json"});
}

TEST_F(FileWritingTest, ModeIsApplied) {
  const fs::path target = dir_ / "key";
  ASSERT_TRUE(write_file_atomic(target, "k", 0600).has_value());
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(FileWritingTest, FailuresLeaveTheTargetAndNoTemporaryFile) {
  // The target is a folder with content: the rename fails after everything was written.
  const fs::path folder_target = dir_ / "taken";
  fs::create_directory(folder_target);
  put(folder_target / "inside", "keep");
  const auto renamed = write_file_atomic(folder_target, "new");
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error().op, FileOp::Publish);
  EXPECT_EQ(renamed.error().error_number, EISDIR);
  EXPECT_NE(renamed.error().message().find("taken"), std::string::npos) << renamed.error().message();
  EXPECT_NE(renamed.error().message().find(std::strerror(EISDIR)), std::string::npos) << renamed.error().message();
  EXPECT_EQ(read(folder_target / "inside"), "keep");

  // The folder does not exist: nothing can be created.
  const auto missing = write_file_atomic(dir_ / "no-such-folder" / "file", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().op, FileOp::CreateTemp);
  EXPECT_EQ(missing.error().error_number, ENOENT);
  EXPECT_FALSE(missing.error().already_exists());

  EXPECT_EQ(entries(), std::set<std::string>{"taken"});
}

TEST_F(FileWritingTest, ATemporaryPublishesItsPiecesOrIsDiscarded) {
  const fs::path target = dir_ / "video.mp4";
  put(target, "old");
  {
    auto temp = TempFile::create(dir_, ".video.mp4", kHiddenTempNames);
    ASSERT_TRUE(temp.has_value());
    ASSERT_TRUE(temp->write("new ").has_value());
    EXPECT_EQ(read(target), "old");
    EXPECT_TRUE(fs::exists(temp->path()));
    EXPECT_EQ(temp->path().parent_path(), dir_);
    // Dropped without publishing.
  }
  EXPECT_EQ(read(target), "old");
  EXPECT_EQ(entries(), std::set<std::string>{"video.mp4"});

  auto temp = TempFile::create(dir_, ".video.mp4", kHiddenTempNames);
  ASSERT_TRUE(temp.has_value());
  TempFile moved = std::move(*temp);
  for (const char* piece : {"a", "", "bc", "项"}) {
    ASSERT_TRUE(moved.write(piece).has_value());
  }
  ASSERT_TRUE(moved.publish("video.mp4", Publish::Replace).has_value());
  EXPECT_EQ(read(target), "abc项");
  EXPECT_FALSE(moved.write("late").has_value());
  EXPECT_FALSE(moved.publish("video.mp4", Publish::Replace).has_value());
  EXPECT_EQ(entries(), std::set<std::string>{"video.mp4"});
}

TEST_F(FileWritingTest, ConcurrentWritersLeaveOneCompleteVersion) {
  const fs::path target = dir_ / "shared.json";
  constexpr int writers = 16;
  constexpr int rounds = 20;
  // Large enough that a torn write would show as mixed content.
  const auto content = [](int writer) { return std::string(256 * 1024, static_cast<char>('A' + writer)); };
  std::vector<std::thread> threads;
  std::vector<int> failures(writers, 0);
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      const std::string mine = content(w);
      for (int r = 0; r < rounds; ++r) {
        if (!write_file_atomic(target, mine)) {
          ++failures[w];
        }
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  for (int w = 0; w < writers; ++w) {
    EXPECT_EQ(failures[w], 0) << "writer " << w;
  }
  const std::string result = read(target);
  ASSERT_EQ(result.size(), 256u * 1024);
  EXPECT_EQ(result, content(result[0] - 'A'));
  EXPECT_EQ(entries(), std::set<std::string>{"shared.json"});
}

TEST_F(FileWritingTest, TemporaryNamesAreUniqueAndHidden) {
  std::vector<TempFile> open;
  std::set<fs::path> names;
  for (int i = 0; i < 50; ++i) {
    auto temp = TempFile::create(dir_, ".same", kHiddenTempNames);
    ASSERT_TRUE(temp.has_value()) << temp.error().message();
    const std::string name = temp->path().filename().string();
    EXPECT_TRUE(name.starts_with(".same.calvisk-tmp-")) << name;
    EXPECT_TRUE(name.ends_with(".tmp")) << name;
    names.insert(temp->path());
    open.push_back(std::move(*temp));
  }
  EXPECT_EQ(names.size(), 50u);
  open.clear();
  EXPECT_TRUE(entries().empty());
}

TEST_F(FileWritingTest, LongNamesStillGetATemporaryFile) {
  const fs::path target = dir_ / std::string(250, 'n');
  ASSERT_TRUE(write_file_atomic(target, "x").has_value());
  EXPECT_EQ(read(target), "x");
}

TEST_F(FileWritingTest, ExclusiveCreateNeverOverwrites) {
  const fs::path target = dir_ / "device.key";
  ASSERT_TRUE(create_file_exclusive(target, "secret", 0600).has_value());
  EXPECT_EQ(read(target), "secret");

  const auto again = create_file_exclusive(target, "other");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().already_exists());
  EXPECT_EQ(again.error().error_number, EEXIST);
  EXPECT_EQ(read(target), "secret");

  // A folder or a dangling symbolic link under that name is "taken" too.
  fs::create_directory(dir_ / "folder");
  EXPECT_TRUE(create_file_exclusive(dir_ / "folder", "x").error().already_exists());
  fs::create_symlink(dir_ / "nowhere", dir_ / "link");
  EXPECT_TRUE(create_file_exclusive(dir_ / "link", "x").error().already_exists());
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));

  const auto missing = create_file_exclusive(dir_ / "none" / "file", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().already_exists());
  EXPECT_EQ(missing.error().error_number, ENOENT);
}

// Runs `body` in a child process whose file size limit is `limit` bytes, so that writes beyond it fail
// with EFBIG: a real failing write, without touching the limits of the test process. Returns the
// child's exit code.
template <class Body>
int run_with_file_size_limit(rlim_t limit, Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit small{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &small);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST_F(FileWritingTest, FailedWritesRemoveWhatTheyStarted) {
  const fs::path target = dir_ / "settings.json";
  put(target, "old");
  const fs::path fresh = dir_ / "fresh.key";
  const std::string big(4096, 'x');
  // Exit code 0: failed at the write step with EFBIG, as expected.
  const auto failed_write = [](const std::expected<void, FileFailure>& result) {
    return !result && result.error().op == FileOp::Write && result.error().error_number == EFBIG ? 0 : 1;
  };
  EXPECT_EQ(run_with_file_size_limit(100, [&] { return failed_write(write_file_atomic(target, big)); }), 0);
  EXPECT_EQ(run_with_file_size_limit(100, [&] { return failed_write(create_file_exclusive(fresh, big)); }), 0);
  EXPECT_EQ(run_with_file_size_limit(100, [&] {
              auto temp = TempFile::create(dir_, ".settings.json", kHiddenTempNames);
              return temp ? failed_write(temp->write(big)) : 2;
            }),
            0);
  EXPECT_EQ(read(target), "old");
  EXPECT_EQ(entries(), std::set<std::string>{"settings.json"});
}

// Runs `body` in a child process and answers its exit code (100 + the signal that ended it).
template <class Body>
int run_in_child(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// The children's answers below.
constexpr int kRefused = 0;        // the write failed at creating its temporary, for the expected reason
constexpr int kWrote = 10;         // the write succeeded
constexpr int kOtherFailure = 11;  // it failed otherwise
constexpr int kEndless = 12;       // it went on trying new names
constexpr int kNoPlainUser = 77;   // the child could not become a plain user

int outcome(const std::expected<void, FileFailure>& result, int expected_error) {
  if (result) return kWrote;
  if (result.error().op == FileOp::CreateTemp && result.error().error_number == expected_error) return kRefused;
  std::fprintf(stderr, "unexpected failure: %s\n", result.error().message().c_str());
  return kOtherFailure;
}

// A creation that never ends would fill the folder: the child stops once far more names were tried than
// any folder here needs.
void stop_after_a_thousand_names() {
  static int tries = 0;
  set_file_step_hook([](FileOp op, const fs::path&) {
    if (op == FileOp::CreateTemp && ++tries > 1000) ::_exit(kEndless);
    return 0;
  });
}

// Lowers the soft descriptor limit so that exactly `count` descriptor numbers are free below it.
bool leave_descriptors_free(int count) {
  int limit = 0;
  for (int free_below = 0;; ++limit) {
    if (::fcntl(limit, F_GETFD) != -1 || errno != EBADF) continue;
    if (free_below == count) break;
    ++free_below;
  }
  struct rlimit current {};
  if (::getrlimit(RLIMIT_NOFILE, &current) != 0) return false;
  current.rlim_cur = static_cast<rlim_t>(limit);
  return ::setrlimit(RLIMIT_NOFILE, &current) == 0;
}

constexpr uid_t kNobody = 65534;

// With the owner's read bit taken by the umask, the new file cannot be opened again for its lock: the
// write fails with that reason, at once, and what it made is gone. Root opens any file whatever its mode,
// so a root child becomes a plain user first.
TEST_F(FileWritingTest, ANewFileThatCannotBeOpenedForItsLockIsRemovedAndTheWriteFails) {
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(dir_.c_str(), kNobody, kNobody), 0);
  }
  const int code = run_in_child([&] {
    if (root && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      return kNoPlainUser;
    }
    // The folder takes files from this user at all.
    if (!write_file_atomic(dir_ / "control", "x")) return kNoPlainUser;
    ::umask(0477);
    stop_after_a_thousand_names();
    return outcome(write_file_atomic(dir_ / "settings.json", "{}"), EACCES);
  });
  if (code == kNoPlainUser) GTEST_SKIP() << "no plain user to run the write as";
  EXPECT_EQ(code, kRefused);
  EXPECT_EQ(entries(), std::set<std::string>{"control"});
}

// A write needs three descriptors: the folder, the new file and its lock. With fewer free below the limit
// it answers EMFILE and leaves nothing; with three it is saved.
TEST_F(FileWritingTest, EachDescriptorShortOfTheLimitAnswersAnErrorAndLeavesNothing) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own checks open descriptors (a pipe to probe memory) and report a fault when none is left.
  GTEST_SKIP() << "needs a build without the sanitizers";
#endif
  for (int free_count = 0; free_count <= 3; ++free_count) {
    SCOPED_TRACE(free_count);
    const int code = run_in_child([&] {
      (void)temp_random_part();  // the random source is set up before the limit
      stop_after_a_thousand_names();
      if (!leave_descriptors_free(free_count)) return kOtherFailure;
      return outcome(write_file_atomic(dir_ / "settings.json", "{}"), EMFILE);
    });
    EXPECT_EQ(code, free_count < 3 ? kRefused : kWrote);
    EXPECT_EQ(entries(), free_count < 3 ? std::set<std::string>{} : std::set<std::string>{"settings.json"});
    fs::remove(dir_ / "settings.json");
  }
  // The same for a temporary made in a folder already open.
  auto folder = Folder::open(dir_);
  ASSERT_TRUE(folder.has_value());
  const int code = run_in_child([&] {
    stop_after_a_thousand_names();
    if (!leave_descriptors_free(2)) return kOtherFailure;
    auto temp = TempFile::create_in(*folder, ".settings.json", kHiddenTempNames);
    return temp ? kWrote : outcome(std::unexpected(temp.error()), EMFILE);
  });
  EXPECT_EQ(code, kRefused);
  EXPECT_TRUE(entries().empty());
}

}  // namespace
}  // namespace calvisk
