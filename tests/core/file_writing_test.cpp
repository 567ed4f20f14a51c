#include "core/file_writing.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/folder.hpp"
#include "support/child_rights.hpp"
#include "support/refused_calls.hpp"
#include "temp_making.hpp"

namespace calvisk {
namespace {

namespace fs = std::filesystem;
using test::Making;
using test::making;

class FileWritingTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "calvisk-writing-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    set_file_step_hook({});
    fs::remove_all(dir_);
  }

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

// A file streamed into a temporary is bounded: one above the limit is refused before a byte is written, and
// one that grows past it while it is copied fails when it does; either leaves no temporary. One at the
// limit is copied whole.
TEST_F(FileWritingTest, ACopyIsBoundedByItsLimitEvenWhenTheSourceGrows) {
  constexpr std::uint64_t kLimit = 2 << 20;
  const fs::path source_path = dir_ / "source.bin";
  struct Case {
    const char* name;
    std::uint64_t size;
    std::uint64_t growth;  // appended once the first piece is written
    bool copied;
  };
  for (const Case& c : {Case{"at the limit", kLimit, 0, true}, Case{"a byte above", kLimit + 1, 0, false},
                        Case{"grown past it", kLimit - (1 << 19), 1 << 20, false}}) {
    SCOPED_TRACE(c.name);
    put(source_path, std::string(c.size, 's'));
    int writes = 0;
    set_file_step_hook([&](FileOp op, const fs::path& path) {
      if (op == FileOp::Write && path.parent_path() == dir_ && ++writes == 1 && c.growth > 0) {
        std::ofstream(source_path, std::ios::binary | std::ios::app) << std::string(c.growth, 'g');
      }
      return 0;
    });
    auto source = open_for_reading(source_path);
    ASSERT_TRUE(source.has_value());
    auto temp = TempFile::create(dir_, ".copy", kHiddenTempNames);
    ASSERT_TRUE(temp.has_value());
    const auto copied = temp->copy_from(*source, kLimit);
    set_file_step_hook({});
    if (c.copied) {
      ASSERT_TRUE(copied.has_value()) << copied.error().message();
      ASSERT_TRUE(temp->publish("copy.bin", Publish::NoReplace).has_value());
      EXPECT_EQ(read(dir_ / "copy.bin"), read(source_path));
      fs::remove(dir_ / "copy.bin");
    } else {
      ASSERT_FALSE(copied.has_value());
      EXPECT_EQ(copied.error().op, FileOp::Read);
      EXPECT_EQ(copied.error().path, source_path);
      EXPECT_EQ(copied.error().error_number, EFBIG);
      EXPECT_EQ(writes, c.growth > 0 ? 2 : 0) << "pieces written before the refusal";
    }
    EXPECT_EQ(entries(), std::set<std::string>{"source.bin"});
  }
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

// The moment a clean-up could take a live writer's file for a dead one's: made, not locked yet (where it is
// made by its name; made unnamed, it has no name to be seen by until it is locked). At that moment of each
// writer, two more writers run one after the other (three levels deep), so every clean-up runs while
// several writers of the folder are in it, and after another writer of the same open folder has ended its
// own. Each writer makes exactly one temporary, keeps it and is saved.
TEST_F(FileWritingTest, NoWritersCleanUpTakesTheNewTemporaryOfAnother) {
  constexpr int kLevels = 3;
  constexpr int kWriters = 15;  // 1 + 2 + 4 + 8
  constexpr int kAtMost = 64;   // a clean-up that took files would make writers try again, and start more
  const auto target = [](int w) { return "w" + std::to_string(w) + ".json"; };
  const auto content = [](int w) { return "writer " + std::to_string(w); };
  // The writer of a temporary, from its name ".w<writer>.json.calvisk-tmp-...".
  const auto writer_of = [](const fs::path& path) {
    const std::string name = path.filename().string();
    const auto end = name.find(".json.calvisk-tmp-");
    return name.starts_with(".w") && end != std::string::npos ? std::stoi(name.substr(2, end - 2)) : -1;
  };
  for (const Making how : test::kBothMakings) {
    SCOPED_TRACE(test::making_name(how));
    auto folder = Folder::open(dir_);
    ASSERT_TRUE(folder.has_value());
    std::vector<std::vector<fs::path>> made(kAtMost);
    std::vector<std::optional<std::string>> failures(kAtMost);
    std::vector<int> level(kAtMost, 0);
    std::set<fs::path> reached_lock;
    int started = 0;
    std::function<void(int)> run = [&](int at_level) {
      const int w = started++;
      level[w] = at_level;
      auto temp = TempFile::create_in(*folder, "." + target(w), kHiddenTempNames);
      std::expected<void, FileFailure> saved = temp ? temp->write(content(w)) : std::unexpected(temp.error());
      if (saved) saved = temp->publish(target(w), Publish::NoReplace);
      if (!saved) failures[w] = saved.error().message();
    };
    set_file_step_hook(making(how, [&](FileOp op, const fs::path& path) {
      const int w = writer_of(path);
      if (w < 0) return 0;
      if (op == FileOp::CreateTemp) made[w].push_back(path);
      // A writer's own step before locking its new file comes first; a clean-up's look at it would come later.
      if (op == FileOp::Lock && reached_lock.insert(path).second && level[w] < kLevels) {
        for (int i = 0; i < 2 && started < kAtMost; ++i) run(level[w] + 1);
      }
      return 0;
    }));
    run(0);
    set_file_step_hook({});

    EXPECT_EQ(started, kWriters);
    std::set<std::string> expected;
    for (int w = 0; w < started; ++w) {
      SCOPED_TRACE("writer " + std::to_string(w));
      EXPECT_FALSE(failures[w].has_value()) << *failures[w];
      EXPECT_EQ(made[w].size(), 1u) << "its new temporary was taken";
      EXPECT_EQ(read(dir_ / target(w)), content(w));
      expected.insert(target(w));
    }
    EXPECT_EQ(entries(), expected);
    for (const auto& name : expected) fs::remove(dir_ / name);
  }
}

// The same across processes: another client is at its new temporary's lock (made by its name and not
// locked yet; or, made unnamed, with no name yet) while a writer here saves a file in the folder. Their file
// is never taken: they are saved with the one name they made.
TEST_F(FileWritingTest, ANewTemporaryOfAnotherProcessOutlivesOurCleanUp) {
  for (const Making how : test::kBothMakings) {
    SCOPED_TRACE(test::making_name(how));
    int made_pipe[2];
    int go_pipe[2];
    ASSERT_EQ(::pipe(made_pipe), 0);
    ASSERT_EQ(::pipe(go_pipe), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(made_pipe[0]);
      ::close(go_pipe[1]);
      int names = 0;
      set_file_step_hook(making(how, [&](FileOp op, const fs::path& path) {
        if (op == FileOp::CreateTemp) ++names;
        if (op == FileOp::Lock && names == 1) {
          const std::string line = path.string() + "\n";
          char go = 0;
          if (::write(made_pipe[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
              ::read(go_pipe[0], &go, 1) != 1) {
            ::_exit(3);
          }
        }
        return 0;
      }));
      const bool saved = write_file_atomic(dir_ / "theirs.json", "theirs").has_value();
      ::_exit(!saved ? 1 : names != 1 ? 2 : 0);
    }
    ASSERT_GT(pid, 0);
    ::close(made_pipe[1]);
    ::close(go_pipe[0]);
    std::string theirs;
    for (char c = 0; ::read(made_pipe[0], &c, 1) == 1 && c != '\n';) theirs += c;
    ::close(made_pipe[0]);
    EXPECT_TRUE(theirs.find(".theirs.json.calvisk-tmp-") != std::string::npos) << theirs;
    // Made by its name, it is there before its lock; made unnamed, it is not there yet.
    const bool named_before_its_lock = fs::exists(theirs);
    EXPECT_EQ(named_before_its_lock, how == Making::NamedThenLocked);

    set_file_step_hook(making(how));
    const auto ours = write_file_atomic(dir_ / "ours.json", "ours");
    set_file_step_hook({});
    EXPECT_TRUE(ours.has_value()) << ours.error().message();
    EXPECT_EQ(fs::exists(theirs), named_before_its_lock) << "our clean-up took their new temporary";

    EXPECT_EQ(::write(go_pipe[1], "g", 1), 1);
    ::close(go_pipe[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "their save failed or needed another name: " << status;
    EXPECT_EQ(read(dir_ / "theirs.json"), "theirs");
    EXPECT_EQ(read(dir_ / "ours.json"), "ours");
    EXPECT_EQ(entries(), (std::set<std::string>{"ours.json", "theirs.json"}));
    fs::remove(dir_ / "ours.json");
    fs::remove(dir_ / "theirs.json");
  }
}

// Something outside the client takes a new file away between its making and its lock (made by its name: a
// file made unnamed has no name before its lock), as many times as a file that cannot be locked is tried:
// each time the next name follows, and a file renamed onto the name meanwhile is never the writer's to
// remove.
TEST_F(FileWritingTest, ANewTemporaryTakenAwayBeforeItsLockIsFollowedByAnotherName) {
  constexpr int kTakenAway = 3;
  struct Case {
    const char* label;
    bool renamed_onto;  // a user's file takes the name; else the new file is removed
  };
  for (const Case c : {Case{"removed", false}, Case{"a user's file renamed onto it", true}}) {
    SCOPED_TRACE(c.label);
    std::vector<fs::path> taken;
    set_file_step_hook(making(Making::NamedThenLocked, [&](FileOp op, const fs::path& path) {
      if (op == FileOp::Lock && taken.size() < kTakenAway && !std::count(taken.begin(), taken.end(), path)) {
        taken.push_back(path);
        if (c.renamed_onto) {
          put(dir_ / "photo.png", "the user's " + std::to_string(taken.size()));
          fs::rename(dir_ / "photo.png", path);
        } else {
          fs::remove(path);
        }
      }
      return 0;
    }));
    auto temp = TempFile::create(dir_, ".doc.json", kHiddenTempNames);
    set_file_step_hook({});
    ASSERT_TRUE(temp.has_value()) << temp.error().message();
    ASSERT_EQ(taken.size(), static_cast<std::size_t>(kTakenAway));
    EXPECT_EQ(std::count(taken.begin(), taken.end(), temp->path()), 0);
    std::set<std::string> expected;
    for (std::size_t i = 0; i < taken.size(); ++i) {
      if (!c.renamed_onto) continue;
      EXPECT_EQ(read(taken[i]), "the user's " + std::to_string(i + 1));
      expected.insert(taken[i].filename().string());
    }
    ASSERT_TRUE(temp->write("{}").has_value());
    ASSERT_TRUE(temp->publish("doc.json", Publish::Replace).has_value());
    EXPECT_EQ(read(dir_ / "doc.json"), "{}");
    expected.insert("doc.json");
    EXPECT_EQ(entries(), expected);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
  }
}

// Something outside the client that takes every new file away before its lock (made by its name) ends the
// creation with an error after 64 names, and nothing of it stays.
TEST_F(FileWritingTest, AFolderThatLosesEveryNewTemporaryEndsTheCreationWithAnError) {
  int taken = 0;
  set_file_step_hook(making(Making::NamedThenLocked, [&](FileOp op, const fs::path& path) {
    if (op == FileOp::Lock && taken < 10'000) {
      ++taken;
      fs::remove(path);
    }
    return 0;
  }));
  auto temp = TempFile::create(dir_, ".doc.json", kHiddenTempNames);
  set_file_step_hook({});
  ASSERT_FALSE(temp.has_value());
  EXPECT_EQ(temp.error().error_number, ENOENT) << temp.error().message();
  EXPECT_EQ(taken, 64) << "names tried before the creation gave up";
  EXPECT_TRUE(entries().empty());
}

// A file system that answers every name taken (a broken network or FUSE one) ends the creation with that
// answer after 4,096 names, however the temporary is made, and leaves nothing of the client's.
TEST_F(FileWritingTest, AFolderThatAnswersEveryNameTakenEndsTheCreationAfter4096Names) {
  for (const Making how : test::kEveryMaking) {
    SCOPED_TRACE(test::making_name(how));
    int tried = 0;
    std::set<fs::path> planted;
    set_file_step_hook(making(how, [&](FileOp op, const fs::path& path) {
      // Linked: the system answers that the name is there.
      if (op == FileOp::NameUnnamed) return EEXIST;
      if (op != FileOp::CreateTemp || tried >= 100'000) return 0;
      ++tried;
      // Made by name: the name is there before the writer makes its file (a folder, which no clean-up
      // takes for a leftover).
      if (test::made_by_name(how)) {
        fs::create_directory(path);
        planted.insert(path);
      }
      return 0;
    }));
    auto temp = TempFile::create(dir_, ".doc.json", kHiddenTempNames);
    set_file_step_hook({});
    ASSERT_FALSE(temp.has_value());
    EXPECT_EQ(temp.error().error_number, EEXIST) << temp.error().message();
    EXPECT_EQ(tried, 4096) << "names tried before the creation gave up";
    std::set<std::string> expected;
    for (const auto& path : planted) expected.insert(path.filename().string());
    EXPECT_EQ(entries(), expected);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
  }
}

// Where unnamed files are made but their link is refused (a security module's rule on links, a FUSE or
// network file system without hard links), every kind of save makes its temporary by name instead, with
// the one name it chose, and leaves only its file. The refusal is remembered for the device: later saves
// there try no link, while a folder on another device still does; under a new hook (another system, as far
// as the layer can tell) a save tries again.
TEST_F(FileWritingTest, WhereLinksAreRefusedEverySaveIsMadeByNameAndSucceeds) {
  auto folder = Folder::open(dir_);
  ASSERT_TRUE(folder.has_value());
  // A folder on another device, where there is one (/dev/shm is a tmpfs of its own on most systems).
  std::optional<fs::path> elsewhere;
  std::string pattern = "/dev/shm/calvisk-writing-XXXXXX";
  const bool made = ::mkdtemp(pattern.data()) != nullptr;
  const std::unique_ptr<const std::string, void (*)(const std::string*)> remove_made(
      made ? &pattern : nullptr, [](const std::string* path) { fs::remove_all(*path); });
  struct stat here {};
  struct stat there {};
  if (made && ::stat(pattern.c_str(), &there) == 0 && ::stat(dir_.c_str(), &here) == 0 &&
      here.st_dev != there.st_dev) {
    elsewhere = pattern;
  }
  for (const int refusal : {EPERM, EACCES, EXDEV, EMLINK, ENOSYS, EOPNOTSUPP}) {
    SCOPED_TRACE(std::strerror(refusal));
    std::map<FileOp, int> steps;
    int links_elsewhere = 0;
    const auto refuse = [&] {
      set_file_step_hook([&](FileOp op, const fs::path& path) {
        if (path == dir_ || path.parent_path() == dir_) ++steps[op];
        if (elsewhere && path.parent_path() == *elsewhere && op == FileOp::NameUnnamed) ++links_elsewhere;
        return op == FileOp::NameUnnamed ? refusal : 0;
      });
    };
    refuse();
    std::vector<std::string> failed;
    for (int round = 0; round < 3; ++round) {
      if (auto saved = write_file_atomic(dir_ / "a.json", "a" + std::to_string(round)); !saved) {
        failed.push_back(saved.error().message());
      }
      const std::string key = "b" + std::to_string(round) + ".key";
      if (auto made = create_file_exclusive(dir_ / key, "b"); !made) failed.push_back(made.error().message());
      auto temp = TempFile::create_in(*folder, ".c", kHiddenPartNames);
      std::expected<void, FileFailure> published = temp ? temp->write("c") : std::unexpected(temp.error());
      if (published) published = temp->publish("c", Publish::Replace);
      if (!published) failed.push_back(published.error().message());
    }
    EXPECT_EQ(failed, std::vector<std::string>{});
    EXPECT_EQ(entries(), (std::set<std::string>{"a.json", "b0.key", "b1.key", "b2.key", "c"}));
    EXPECT_EQ(read(dir_ / "a.json"), "a2");
    EXPECT_EQ(steps[FileOp::CreateTemp], 9) << "one name for each save";
    EXPECT_EQ(steps[FileOp::NameUnnamed], 1) << "the refusal was not remembered";
    EXPECT_EQ(steps[FileOp::MakeUnnamed], 1);
    if (elsewhere) {
      ASSERT_TRUE(write_file_atomic(*elsewhere / "d.json", "d").has_value());
      EXPECT_EQ(links_elsewhere, 1) << "a refusal on one device was taken for another's";
      EXPECT_EQ(read(*elsewhere / "d.json"), "d");
    }

    steps.clear();
    refuse();
    ASSERT_TRUE(write_file_atomic(dir_ / "a.json", "a").has_value());
    EXPECT_EQ(steps[FileOp::NameUnnamed], 1) << "what one hook refused was remembered under another";
    set_file_step_hook({});
    for (const auto& name : entries()) fs::remove(dir_ / name);
  }
}

// A link that fails for want of space, for an I/O error, or with its folder gone is no refusal: the
// creation fails with that error, naming its step and the file it was to be, leaves nothing, and is not
// remembered, so the next save links again.
TEST_F(FileWritingTest, ALinkThatFailsIsTheCreationsFailureAndNoRefusal) {
  for (const int error : {ENOSPC, EIO, EDQUOT, ENOENT, EROFS}) {
    SCOPED_TRACE(std::strerror(error));
    int links = 0;
    int names = 0;
    fs::path named;
    set_file_step_hook([&](FileOp op, const fs::path& path) {
      if (op == FileOp::CreateTemp) ++names;
      if (op != FileOp::NameUnnamed) return 0;
      named = path;
      return ++links == 1 ? error : 0;
    });
    const auto failed = write_file_atomic(dir_ / "a.json", "a");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().op, FileOp::CreateTemp);
    EXPECT_EQ(failed.error().error_number, error);
    EXPECT_EQ(failed.error().message(), "create-temp " + named.string() + ": " + std::strerror(error));
    EXPECT_EQ(names, 1) << "the failure was taken for a refusal and the file made by name";
    EXPECT_TRUE(entries().empty());
    ASSERT_TRUE(write_file_atomic(dir_ / "a.json", "a").has_value());
    set_file_step_hook({});
    EXPECT_EQ(links, 2) << "the failure was remembered as a refusal";
    EXPECT_EQ(entries(), std::set<std::string>{"a.json"});
    fs::remove(dir_ / "a.json");
  }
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


// With the owner's read bit taken by the umask, the new file cannot be opened again for its lock: the
// write fails with that reason, at once, and what it made is gone. Root opens any file whatever its mode,
// so a root child becomes a plain user first.
TEST_F(FileWritingTest, ANewFileThatCannotBeOpenedForItsLockIsRemovedAndTheWriteFails) {
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(dir_.c_str(), test::kPlainUser, test::kPlainUser), 0);
  }
  const int code = run_in_child([&] {
    if (root && !test::become_plain_user()) {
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
      if (!test::leave_descriptors_free(free_count)) return kOtherFailure;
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
    if (!test::leave_descriptors_free(2)) return kOtherFailure;
    auto temp = TempFile::create_in(*folder, ".settings.json", kHiddenTempNames);
    return temp ? kWrote : outcome(std::unexpected(temp.error()), EMFILE);
  });
  EXPECT_EQ(code, kRefused);
  EXPECT_TRUE(entries().empty());
}

// The same where the kernel itself refuses (a seccomp filter in a child: links answer EPERM, or unnamed
// files EOPNOTSUPP): every save of many succeeds and only the saved files are left.
TEST_F(FileWritingTest, SavesSucceedWhereTheSystemRefusesLinksOrUnnamedFiles) {
  constexpr int kNoFilter = 78;
  constexpr int kNotRefused = 79;
  put(dir_ / "probe", "");
  // True when the system refuses what the case says.
  const auto links_refused = [&] {
    return ::link((dir_ / "probe").c_str(), (dir_ / "probe-link").c_str()) != 0 && errno == EPERM;
  };
  const auto unnamed_refused = [&] {
    const int fd = ::open(dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    return fd < 0 && errno == EOPNOTSUPP;
  };
  struct Case {
    const char* label;
    std::function<bool()> refuse;
    std::function<bool()> refused;
  };
  // Nor a rename that keeps what is there: the new file takes the name through a placeholder.
  const auto no_keeping_rename = [] {
    return test::refuse_links(EPERM) && test::refuse_calls({{__NR_renameat2, EINVAL}});
  };
  for (const Case& c : {Case{"links refused", [] { return test::refuse_links(EPERM); }, links_refused},
                        Case{"no unnamed files", test::refuse_unnamed_files, unnamed_refused},
                        Case{"links and renames keeping a name refused", no_keeping_rename, links_refused}}) {
    SCOPED_TRACE(c.label);
    const int code = run_in_child([&] {
      if (!c.refuse()) return kNoFilter;
      if (!c.refused()) return kNotRefused;
      fs::remove(dir_ / "probe");
      for (int i = 0; i < 200; ++i) {
        const fs::path target = dir_ / ("f" + std::to_string(i % 10) + ".json");
        const int saved = outcome(write_file_atomic(target, std::to_string(i)), 0);
        if (saved != kWrote) return saved;
      }
      if (const int made = outcome(create_file_exclusive(dir_ / "k.key", "k"), 0); made != kWrote) return made;
      // A name already taken stays as it was.
      const auto again = create_file_exclusive(dir_ / "k.key", "other");
      return again || again.error().error_number != EEXIST ? 1 : kWrote;
    });
    if (code == kNoFilter) GTEST_SKIP() << "no system call filter here";
    EXPECT_EQ(code, kWrote);
    EXPECT_EQ(read(dir_ / "k.key"), "k");
    std::set<std::string> expected = {"k.key"};
    for (int i = 0; i < 10; ++i) {
      expected.insert("f" + std::to_string(i) + ".json");
      EXPECT_EQ(read(dir_ / ("f" + std::to_string(i) + ".json")), std::to_string(190 + i));
    }
    EXPECT_EQ(entries(), expected);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    put(dir_ / "probe", "");
  }
}

// Where neither a rename that keeps a name nor a link is to be had, the name is claimed by a placeholder
// that the rename then replaces. When that rename fails, the placeholder goes again, but only while the name
// still leads to it: a file another writer put under the name meanwhile stays as that writer left it.
TEST_F(FileWritingTest, APublishWhoseRenameOntoItsPlaceholderFailsRemovesOnlyThePlaceholder) {
  constexpr int kNoFilter = 78;
  const fs::path target = dir_ / "k.key";
  for (const bool other_writer : {false, true}) {
    SCOPED_TRACE(other_writer ? "another writer's file under the name meanwhile" : "only the placeholder");
    const int code = run_in_child([&] {
      if (!test::refuse_links(EPERM) || !test::refuse_calls({{__NR_renameat2, EINVAL}})) return kNoFilter;
      int publishes = 0;
      set_file_step_hook([&](FileOp op, const fs::path& path) {
        // The first Publish step is the publish itself; the second the rename onto the placeholder.
        if (op != FileOp::Publish || path != target || ++publishes < 2) return 0;
        if (!fs::is_regular_file(target) || fs::file_size(target) != 0) return ENOTRECOVERABLE;
        if (other_writer) {
          fs::remove(target);
          put(target, "theirs");
        }
        return EIO;
      });
      const auto made = create_file_exclusive(target, "ours");
      set_file_step_hook({});
      if (publishes != 2) return 20 + publishes;
      return !made && made.error().op == FileOp::Publish && made.error().error_number == EIO ? kRefused : kOtherFailure;
    });
    if (code == kNoFilter) GTEST_SKIP() << "no system call filter here";
    EXPECT_EQ(code, kRefused);
    if (other_writer) {
      EXPECT_EQ(entries(), std::set<std::string>{"k.key"});
      EXPECT_EQ(read(target), "theirs");
    } else {
      EXPECT_EQ(entries(), std::set<std::string>{}) << "the placeholder went with the failed rename";
    }
    fs::remove(target);
  }
}

}  // namespace
}  // namespace calvisk
