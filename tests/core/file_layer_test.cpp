// The file layer on real files: reading what a page or a folder names (FIFOs, devices, folders, links, a
// file over the limit, beneath a folder), exclusive temporaries, a flush of the folder that fails after the
// rename, appending to a log, names cut to 255 bytes, and the removal of dead writers' leftovers.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/file_leftovers.hpp"
#include "core/file_names.hpp"
#include "core/file_queries.hpp"
#include "core/file_reading.hpp"
#include "core/file_writing.hpp"
#include "core/folder.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "support/eventually.hpp"
#include "support/locking_process.hpp"
#include "temp_making.hpp"

namespace calvisk {
namespace {

namespace fs = std::filesystem;
using test::Making;
using test::made_by_name;
using test::making;

class FileLayerTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "calvisk-layer-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    set_file_step_hook({});
    fs::remove_all(dir_);
  }

  static void put(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  std::set<std::string> entries(const fs::path& folder) const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
  }

  fs::path dir_;
};

// Sets the file's modification time `age` before now (a negative age: after now).
void make_old(const fs::path& path, std::chrono::seconds age) {
  timespec now {};
  ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &now), 0);
  const timespec times[2] = {now, {now.tv_sec - static_cast<time_t>(age.count()), now.tv_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Runs `work` on a thread of its own and fails (instead of hanging) when it has not returned in time.
template <class Work>
auto within_a_minute(Work work) {
  auto done = std::async(std::launch::async, std::move(work));
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the call blocked";
    std::_Exit(3);
  }
  return done.get();
}

TEST_F(FileLayerTest, OnlyRegularFilesAreReadAndNothingBlocks) {
  const fs::path fifo = dir_ / "fifo.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir_ / "folder.png");
  put(dir_ / "file.png", "bytes");
  fs::create_symlink(dir_ / "file.png", dir_ / "link.png");
  struct Case {
    fs::path path;
    Links links;
    int error;  // 0: read
  };
  const Case cases[] = {
      {fifo, Links::Follow, kNotRegularFile},
      {dir_ / "folder.png", Links::Follow, kNotRegularFile},
      {"/dev/null", Links::Follow, kNotRegularFile},
      {dir_ / "gone.png", Links::Follow, ENOENT},
      {dir_ / "file.png", Links::NoFollow, 0},
      {dir_ / "link.png", Links::Follow, 0},
      {dir_ / "link.png", Links::NoFollow, ELOOP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    const auto read = within_a_minute([&] { return read_file(c.path, std::nullopt, c.links); });
    if (c.error == 0) {
      EXPECT_EQ(read, std::string("bytes"));
      continue;
    }
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().error_number, c.error);
    EXPECT_EQ(read.error().op, FileOp::Read);
    EXPECT_EQ(read.error().path, c.path);
  }
  const auto fifo_read = read_file(fifo);
  EXPECT_TRUE(fifo_read.error().not_regular());
  EXPECT_EQ(fifo_read.error().system_text(), "Not a regular file");
}

TEST_F(FileLayerTest, TheSizeLimitIsCheckedOnTheDescriptorBeforeReading) {
  put(dir_ / "edge", std::string(100, 'e'));
  put(dir_ / "over", std::string(101, 'o'));
  int reads = 0;
  set_file_step_hook([&](FileOp op, const fs::path&) {
    reads += op == FileOp::Read;
    return 0;
  });
  EXPECT_EQ(read_file(dir_ / "edge", 100), std::string(100, 'e'));
  EXPECT_EQ(reads, 1);
  const auto over = read_file(dir_ / "over", 100);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().error_number, EFBIG);
  EXPECT_EQ(reads, 1) << "refused before any byte was read";

  auto file = open_for_reading(dir_ / "over");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->size(), 101u);
  EXPECT_EQ(file->read_all(101), std::string(101, 'o'));

  // A file that grows after it was measured is still read only up to the limit.
  set_file_step_hook([&](FileOp op, const fs::path& path) {
    if (op == FileOp::Read) std::ofstream(path, std::ios::binary | std::ios::app) << std::string(1 << 20, 'g');
    return 0;
  });
  const auto grown = read_file(dir_ / "edge", 100);
  ASSERT_FALSE(grown.has_value());
  EXPECT_EQ(grown.error().error_number, EFBIG);
}

TEST_F(FileLayerTest, BeneathAFolderNoLinkAndNoWayOutIsFollowed) {
  const fs::path tree = dir_ / "tree";
  put(tree / "sub" / "doc.json", "inside");
  put(dir_ / "secret.json", "outside");
  fs::create_symlink(dir_ / "secret.json", tree / "out.json");
  fs::create_symlink(tree / "sub" / "doc.json", tree / "in.json");
  fs::create_directory_symlink(dir_, tree / "up");
  ASSERT_EQ(::mkfifo((tree / "fifo.json").c_str(), 0600), 0);
  struct Case {
    fs::path relative;
    int error;  // 0: read
  };
  const Case cases[] = {
      {"sub/doc.json", 0},        {"./sub/doc.json", 0},       {"out.json", ELOOP},
      {"in.json", ELOOP},         {"up/secret.json", ELOOP},   {"../secret.json", EXDEV},
      {"fifo.json", kNotRegularFile}, {"sub", kNotRegularFile}, {"missing.json", ENOENT},
      {"", ENOENT},
  };
  for (const BeneathWalk walk : {BeneathWalk::Openat2, BeneathWalk::OneNameAtATime}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.relative.string() + (walk == BeneathWalk::Openat2 ? " openat2" : " name by name"));
      auto file = within_a_minute([&] { return open_beneath(tree, c.relative, walk); });
      if (c.error == 0) {
        ASSERT_TRUE(file.has_value()) << file.error().message();
        EXPECT_EQ(file->read_all(), "inside");
        continue;
      }
      ASSERT_FALSE(file.has_value());
      EXPECT_EQ(file.error().error_number, c.error) << file.error().message();
    }
  }
}

// The names cannot be guessed ahead, but something may be planted at each name as it is chosen: the
// writer takes the next name, however many are taken (more than a thousand here), and never writes
// through what was planted.
TEST_F(FileLayerTest, ATemporaryIsNeverCreatedWhereSomethingIsAndATakenNameIsFollowedByAnother) {
  put(dir_ / "outside", "outside");
  const std::vector<std::function<void(const fs::path&)>> plants = {
      [&](const fs::path& p) { fs::create_hard_link(dir_ / "outside", p); },
      [&](const fs::path& p) { fs::create_symlink(dir_ / "outside", p); },
      [&](const fs::path& p) { fs::create_symlink(dir_ / "nowhere", p); },
      [&](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
  };
  for (std::size_t kind = 0; kind < plants.size(); ++kind) {
    SCOPED_TRACE(kind);
    const fs::path work = dir_ / "work";
    fs::create_directory(work);
    const int taken_names = kind == 0 ? 1100 : 3;
    int planted = 0;
    set_file_step_hook([&](FileOp op, const fs::path& path) {
      if (op == FileOp::CreateTemp && planted < taken_names) {
        ++planted;
        plants[kind](path);
      }
      return 0;
    });
    auto temp = within_a_minute([&] { return TempFile::create(work, ".x", kHiddenPartNames); });
    set_file_step_hook({});
    ASSERT_TRUE(temp.has_value()) << temp.error().message();
    EXPECT_EQ(planted, taken_names);
    ASSERT_TRUE(temp->write("mine").has_value());
    ASSERT_TRUE(temp->publish("x", Publish::Replace).has_value());
    EXPECT_EQ(read(work / "x"), "mine");
    EXPECT_EQ(read(dir_ / "outside"), "outside");
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
    temp = std::unexpected(FileFailure{});
    fs::remove_all(work);
  }
}

TEST_F(FileLayerTest, ANoReplacePublishLeavesATakenNameAloneAndKeepsTheTemporaryForAnotherName) {
  put(dir_ / "taken.png", "user's");
  auto temp = TempFile::create(dir_, ".taken.png", kHiddenPartNames);
  ASSERT_TRUE(temp.has_value());
  ASSERT_TRUE(temp->write("ours").has_value());
  const auto refused = temp->publish("taken.png", Publish::NoReplace);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().already_exists());
  EXPECT_EQ(refused.error().op, FileOp::Publish);
  EXPECT_EQ(read(dir_ / "taken.png"), "user's");
  ASSERT_TRUE(temp->publish("free.png", Publish::NoReplace).has_value());
  EXPECT_EQ(read(dir_ / "free.png"), "ours");
  EXPECT_EQ(entries(dir_), (std::set<std::string>{"free.png", "taken.png"}));
}

TEST_F(FileLayerTest, OnceRenamedTheFileIsSavedEvenWhenItsFolderCannotBeFlushed) {
  put(dir_ / "doc.json", "old");
  set_file_step_hook([](FileOp op, const fs::path&) { return op == FileOp::SyncFolder ? EIO : 0; });
  testing::internal::CaptureStderr();
  const auto written = write_file_atomic(dir_ / "doc.json", "new");
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(read(dir_ / "doc.json"), "new");
  EXPECT_EQ(log, "calvisk: saved, but the folder could not be flushed: " + (dir_ / "doc.json").string() + ": " +
                     std::strerror(EIO) + "\n");
  EXPECT_EQ(entries(dir_), std::set<std::string>{"doc.json"});
}

TEST_F(FileLayerTest, AFailedWriteAtACountCutsTheFileBackToIt) {
  auto temp = TempFile::create(dir_, ".chunks", kHiddenPartNames);
  ASSERT_TRUE(temp.has_value());
  ASSERT_TRUE(temp->write_at(0, "0123456789").has_value());
  set_file_step_hook([](FileOp op, const fs::path&) { return op == FileOp::Write ? ENOSPC : 0; });
  const auto failed = temp->write_at(10, "more");
  set_file_step_hook({});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().restored);
  EXPECT_EQ(failed.error().failure.error_number, ENOSPC);
  EXPECT_EQ(fs::file_size(temp->path()), 10u);
  ASSERT_TRUE(temp->write_at(10, "ab").has_value());
  ASSERT_TRUE(temp->publish("chunks", Publish::Replace).has_value());
  EXPECT_EQ(read(dir_ / "chunks"), "0123456789ab");
}

TEST_F(FileLayerTest, ALogIsAppendedToOnlyAsARegularFileOfItsOwn) {
  const fs::path log = dir_ / "timings.jsonl";
  ASSERT_TRUE(append_to_file(log, "one\n", 0600).has_value());
  ASSERT_TRUE(append_to_file(log, "two\n", 0600).has_value());
  EXPECT_EQ(read(log), "one\ntwo\n");
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A FIFO without a reader would block an open for writing for ever; one with a reader is no log.
  const fs::path fifo = dir_ / "fifo.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto to_fifo = within_a_minute([&] { return append_to_file(fifo, "x\n"); });
  ASSERT_FALSE(to_fifo.has_value());
  EXPECT_EQ(to_fifo.error().error_number, ENXIO);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const auto with_reader = within_a_minute([&] { return append_to_file(fifo, "x\n"); });
  ::close(reader);
  ASSERT_FALSE(with_reader.has_value());
  EXPECT_TRUE(with_reader.error().not_regular());

  put(dir_ / "elsewhere", "kept");
  fs::create_symlink(dir_ / "elsewhere", dir_ / "link.jsonl");
  const auto through_link = append_to_file(dir_ / "link.jsonl", "x\n");
  ASSERT_FALSE(through_link.has_value());
  EXPECT_EQ(through_link.error().error_number, ELOOP);
  EXPECT_EQ(read(dir_ / "elsewhere"), "kept");
}

TEST(FileNames, NamesFitTwoHundredFiftyFiveBytesAtACharacterBoundary) {
  const std::string four = "\xF0\x9F\x98\x80";  // 4 bytes
  std::string emoji;
  for (int i = 0; i < 80; ++i) emoji += four;
  struct Case {
    std::string stem;
    std::string suffix;
    std::size_t limit;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"short", ".glb", 255, "short.glb"},
      {std::string(255, 'a'), "", 255, std::string(255, 'a')},
      {std::string(256, 'a'), "", 255, std::string(255, 'a')},
      {std::string(252, 'a'), ".glb", 255, std::string(251, 'a') + ".glb"},
      // 80 four-byte characters are 320 bytes: 62 of them and the suffix fit, a 63rd does not.
      {emoji, ".webm", 255, emoji.substr(0, 62 * 4) + ".webm"},
      // A cut never splits a character: 9 bytes of three-byte characters keep two of them, not 2.67.
      {"长长长长", "", 9, "长长长"},
      {"长长长长", "", 8, "长长"},
      // An ill-formed byte counts as a character of its own and is kept as it is.
      {"ab\xFF" "cd", "", 3, "ab\xFF"},
      {"name", std::string(300, 's'), 255, std::string(255, 's')},
  };
  for (const auto& c : cases) {
    const std::string fitted = fit_file_name(c.stem, c.suffix, c.limit);
    EXPECT_EQ(fitted, c.expected);
    EXPECT_LE(fitted.size(), c.limit);
  }
  // A project name of 80 characters of four bytes gives a folder name a file system takes.
  const std::string folder = sanitize_file_name(emoji);
  EXPECT_LE(folder.size(), kMaxFileNameBytes);
  EXPECT_TRUE(is_valid_utf8(folder));
  EXPECT_EQ(folder.size(), 63u * 4);
}

TEST(FileNames, TemporaryNamesCarryTheMarkAndNothingElseLooksLikeOne) {
  const std::string name = temp_file_name(".客厅.png", "0123456789abcdef", ".part");
  EXPECT_EQ(name, ".客厅.png.calvisk-tmp-0123456789abcdef.part");
  EXPECT_TRUE(is_marked_temp_name(name));
  // A long prefix is cut so that the whole name fits, and the mark stays whole.
  const std::string cut = temp_file_name("." + std::string(400, 'x'), "0123456789abcdef", ".tmp");
  EXPECT_EQ(cut.size(), kMaxFileNameBytes);
  EXPECT_TRUE(is_marked_temp_name(cut));
  const auto random = temp_random_part();
  ASSERT_TRUE(random.has_value());
  EXPECT_TRUE(is_marked_temp_name(temp_file_name("a", *random, ".mp4.part"))) << *random;
  EXPECT_NE(temp_random_part(), random);
  // The user's own files, however much they look like temporaries of some program.
  for (const std::string other : {".notes.2023.12.tmp", ".diary.4194000.7.tmp", "clip.2024.05.mp4.part",
                                  ".a.png.4812.1.tmp", ".a.calvisk-tmp-0123.tmp", ".a.calvisk-tmp-0123456789ABCDEF.tmp",
                                  "a.calvisk-tmp-0123456789abcdef", "a.calvisk-tmp-0123456789abcdefx.tmp"}) {
    EXPECT_FALSE(is_marked_temp_name(other)) << other;
  }
}

// Only the whole shape the layer makes is a temporary: the mark, 16 lower-case hex digits and one of the
// writers' suffixes, ending the name. A finished file whose name merely carries the mark (a recording or
// an image named after outside text) holds no lock, and is the user's all the same.
TEST_F(FileLayerTest, AFinishedFileThatMerelyCarriesTheMarkIsNeverRemoved) {
  const std::string mark = ".calvisk-tmp-";
  const std::string digits = "0123456789abcdef";
  const std::vector<std::string> gone = {".a.png" + mark + digits + ".tmp", ".a.png.1" + mark + digits + ".part",
                                         "clip" + mark + digits + ".mp4.part", mark + digits + ".tmp"};
  const std::vector<std::string> kept = {
      "walk" + mark + digits + ".x",                 // another suffix
      "walk" + mark + digits + ".x.history.json",    // its sidecar's name
      "m" + mark + digits + ".png",                  // a model name carried into an image's name
      "a" + mark + digits + ".tmp.png",              // the shape, then more
      "a" + mark + digits + ".partx",                // a suffix that only starts like one
      "a" + mark + digits + ".mp3.part",             // a longer suffix than the writers'
      "a" + mark + "0123456789abcde.tmp",            // 15 digits
      "a" + mark + digits + "0.tmp",                 // 17 digits
      "a" + mark + "0123456789abcdeF.tmp",           // an upper-case digit
      "a" + mark + "0123456789abcdeg.tmp",           // no hex digit
      "a" + mark + digits + mark + "x.part",         // a second mark without its digits
      "a.calvisk-tmp" + digits + ".tmp",             // the mark without its last dot
  };
  for (const auto& name : kept) EXPECT_FALSE(is_marked_temp_name(name)) << name;
  for (const auto& name : gone) EXPECT_TRUE(is_marked_temp_name(name)) << name;
  for (const auto& name : gone) put(dir_ / name, "left");
  for (const auto& name : kept) put(dir_ / name, "mine");

  auto temp = TempFile::create(dir_, ".new.png", kHiddenTempNames);
  ASSERT_TRUE(temp.has_value()) << temp.error().message();
  ASSERT_TRUE(temp->publish("new.png", Publish::Replace).has_value());
  for (const auto& name : gone) EXPECT_FALSE(fs::exists(dir_ / name)) << name;
  for (const auto& name : kept) EXPECT_EQ(read(dir_ / name), "mine") << name;

  // A writer cannot make a temporary that the clean-up would not know as one.
  const auto unknown = TempFile::create(dir_, ".new.png", TempNames{".x"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().error_number, EINVAL);
  EXPECT_EQ(entries(dir_).size(), kept.size() + 1);
}

// The clean-up locks the file it opened, then removes the name only while it still leads to that file. A
// user's file renamed over the marked name right after the lock was taken is no leftover and stays.
TEST_F(FileLayerTest, AFileRenamedOverALeftoverAfterItsLockIsKept) {
  const std::string left = ".a.png.calvisk-tmp-00000000000000a1.tmp";
  put(dir_ / left, "left");
  put(dir_ / "photo.png", "the user's");
  bool renamed = false;
  set_file_step_hook([&](FileOp op, const fs::path& path) {
    if (op == FileOp::Lock && path == dir_ / left && !renamed) {
      renamed = true;
      fs::rename(dir_ / "photo.png", dir_ / left);
    }
    return 0;
  });
  auto temp = TempFile::create(dir_, ".new.png", kHiddenTempNames);
  set_file_step_hook({});
  ASSERT_TRUE(temp.has_value()) << temp.error().message();
  ASSERT_TRUE(renamed);
  EXPECT_EQ(read(dir_ / left), "the user's");
}

// A FIFO under a marked name is no temporary of ours: it stays, and neither its opening nor its lock
// waits for a writer at its other end.
TEST_F(FileLayerTest, AFifoUnderAMarkedNameStaysAndNothingBlocksOnIt) {
  const std::string fifo = ".a.png.calvisk-tmp-00000000000000f1.tmp";
  ASSERT_EQ(::mkfifo((dir_ / fifo).c_str(), 0600), 0);
  auto temp = within_a_minute([&] { return TempFile::create(dir_, ".new.png", kHiddenTempNames); });
  ASSERT_TRUE(temp.has_value()) << temp.error().message();
  struct stat st {};
  ASSERT_EQ(::lstat((dir_ / fifo).c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(FileLayerTest, AWriterRemovesOnlyTheMarkedTemporariesThatNoOneHoldsLocked) {
  const std::string mark = ".calvisk-tmp-";
  const std::vector<std::string> gone = {".a.png" + mark + "00000000000000a1.tmp",
                                         "clip" + mark + "00000000000000a2.mp4.part"};
  const std::string by_child = ".b.png" + mark + "00000000000000b1.tmp";
  const std::string by_us = ".b.png" + mark + "00000000000000b2.part";
  const std::vector<std::string> kept = {
      by_child, by_us,
      // The user's look-alikes: never the client's, whatever their digits say.
      ".notes.2023.12.tmp", ".diary.4194000.7.tmp", "clip.2024.05.mp4.part", ".a.png.1.1.tmp", "photo.png"};
  for (const auto& name : gone) put(dir_ / name, "left");
  for (const auto& name : kept) put(dir_ / name, "keep");
  // A live writer in another process, and one in this process through another open file description.
  test::LockingProcess child(dir_ / by_child);
  ASSERT_TRUE(child.locked());
  const int ours = ::open((dir_ / by_us).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(ours, 0);
  ASSERT_EQ(::flock(ours, LOCK_EX | LOCK_NB), 0);
  // Only regular files are temporaries: a link or a folder under a marked name is someone else's.
  fs::create_symlink(dir_ / "photo.png", dir_ / (".l.png" + mark + "00000000000000c1.tmp"));
  fs::create_directory(dir_ / (".d.png" + mark + "00000000000000c2.tmp"));
  // Another user's file is never this user's to remove (only a superuser can make one to test with).
  const std::string foreign = ".f.png" + mark + "00000000000000c3.tmp";
  put(dir_ / foreign, "theirs");
  const bool made_foreign = ::chown((dir_ / foreign).c_str(), 65534, 65534) == 0;

  auto temp = TempFile::create(dir_, ".new.png", kHiddenTempNames);
  ASSERT_TRUE(temp.has_value());
  ASSERT_TRUE(temp->publish("new.png", Publish::Replace).has_value());
  ::close(ours);

  for (const auto& name : gone) EXPECT_FALSE(fs::exists(dir_ / name)) << name;
  for (const auto& name : kept) EXPECT_EQ(read(dir_ / name), "keep") << name;
  EXPECT_TRUE(fs::is_symlink(dir_ / (".l.png" + mark + "00000000000000c1.tmp")));
  EXPECT_TRUE(fs::is_directory(dir_ / (".d.png" + mark + "00000000000000c2.tmp")));
  if (made_foreign) {
    EXPECT_EQ(read(dir_ / foreign), "theirs");
  }
}

// Where the lock cannot be had at all (NFS), nothing is judged abandoned: every marked file stays.
TEST_F(FileLayerTest, AnUnsupportedLockKeepsEveryTemporary) {
  const std::string left = ".a.png.calvisk-tmp-00000000000000a1.tmp";
  put(dir_ / left, "left");
  set_file_step_hook([](FileOp op, const fs::path&) { return op == FileOp::Lock ? ENOLCK : 0; });
  auto temp = TempFile::create(dir_, ".new.png", kHiddenTempNames);
  ASSERT_TRUE(temp.has_value()) << temp.error().message();
  ASSERT_TRUE(temp->publish("new.png", Publish::Replace).has_value());
  EXPECT_EQ(read(dir_ / left), "left");
  set_file_step_hook({});
  auto next = TempFile::create(dir_, ".new.png", kHiddenTempNames);
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(fs::exists(dir_ / left)) << "abandoned once the lock can be had";
}

// Another program holds the folder's exclusive flock (`flock -x DIR sleep 30`, another client in a long
// clean-up): no save waits for it, and a dead writer's leftover goes all the same.
TEST_F(FileLayerTest, AFolderAnotherProcessHoldsLockedHoldsUpNoSave) {
  const std::string left = ".a.json.calvisk-tmp-00000000000000a1.tmp";
  auto folder = Folder::open(dir_);
  ASSERT_TRUE(folder.has_value());
  test::LockingProcess holder(dir_);
  ASSERT_TRUE(holder.locked());
  for (const Making how : test::kBothMakings) {
    SCOPED_TRACE(test::making_name(how));
    put(dir_ / left, "what a killed writer had written");
    set_file_step_hook(making(how));
    const auto failures = within_a_minute([&] {
      std::vector<std::string> failed;
      if (auto saved = write_file_atomic(dir_ / "a.json", "a"); !saved) failed.push_back(saved.error().message());
      if (auto made = create_file_exclusive(dir_ / "b.key", "b"); !made) failed.push_back(made.error().message());
      auto temp = TempFile::create_in(*folder, ".c", kHiddenPartNames);
      std::expected<void, FileFailure> published = temp ? temp->write("c") : std::unexpected(temp.error());
      if (published) published = temp->publish("c", Publish::Replace);
      if (!published) failed.push_back(published.error().message());
      return failed;
    });
    set_file_step_hook({});
    EXPECT_EQ(failures, std::vector<std::string>{});
    EXPECT_EQ(entries(dir_), (std::set<std::string>{"a.json", "b.key", "c"}));
    for (const char* name : {"a.json", "b.key", "c"}) fs::remove(dir_ / name);
  }
}

// Writers keep coming and going in the folder, and one of them is held at its new file's lock, the moment
// before it holds it: the abandoned temporaries go all the same, judged by their lock, and the held
// writer's file is never among them. An empty leftover goes too where files are made unnamed; made by
// name, an empty file may be a live writer's at that moment, so it stays until it is older than the grace.
// A busy writer's clean-up may hold a leftover's lock at the moment another looks, and remove it just
// after: what goes is waited for.
TEST_F(FileLayerTest, AbandonedTemporariesGoWhileOtherWritersKeepWriting) {
  const std::string with_content = ".x.json.calvisk-tmp-00000000000000a1.tmp";
  const std::string empty = "clip.calvisk-tmp-00000000000000a2.mp4.part";
  const std::string old_empty = ".y.json.calvisk-tmp-00000000000000a3.tmp";
  const auto gone = [&](const std::string& name) {
    return test::eventually([&] { return !fs::exists(dir_ / name); }, std::chrono::seconds(60));
  };
  for (const Making how : test::kEveryMaking) {
    SCOPED_TRACE(test::making_name(how));
    std::atomic<bool> locking{false};
    std::atomic<bool> at_lock{false};  // set once held_path is
    std::atomic<bool> go_on{false};
    std::atomic<int> held_names{0};
    fs::path held_path;
    set_file_step_hook(making(how, [&](FileOp op, const fs::path& path) {
      if (!path.filename().string().starts_with(".held.json.calvisk-tmp-")) return 0;
      if (op == FileOp::CreateTemp) ++held_names;
      if (op == FileOp::Lock && !locking.exchange(true)) {
        held_path = path;
        at_lock = true;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!go_on && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      return 0;
    }));
    // Where links are refused, the first save learns it; the held writer is then made by name at once.
    ASSERT_TRUE(write_file_atomic(dir_ / "first.json", "first").has_value());
    std::atomic<bool> stop{false};
    std::atomic<int> busy_failures{0};
    std::vector<std::thread> busy;
    for (int w = 0; w < 4; ++w) {
      busy.emplace_back([&, w] {
        while (!stop) {
          if (!write_file_atomic(dir_ / ("busy-" + std::to_string(w) + ".json"), std::string(256, 'b'))) ++busy_failures;
        }
      });
    }
    std::expected<void, FileFailure> held_saved;
    std::thread held([&] { held_saved = write_file_atomic(dir_ / "held.json", "held"); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!at_lock && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(at_lock);
    EXPECT_EQ(fs::exists(held_path), made_by_name(how)) << "the held writer's file is named before its lock";

    put(dir_ / with_content, "what a killed writer had written");
    put(dir_ / empty, "");
    // Old before it has its marked name, which the busy writers' clean-ups may take at once.
    put(dir_ / "old", "");
    make_old(dir_ / "old", kEmptyTempGrace + std::chrono::seconds(60));
    fs::rename(dir_ / "old", dir_ / old_empty);
    auto temp = TempFile::create(dir_, ".other.json", kHiddenTempNames);
    const bool content_went = gone(with_content);
    const bool old_empty_went = gone(old_empty);
    const bool empty_went = !made_by_name(how) && gone(empty);
    go_on = true;
    held.join();
    stop = true;
    for (auto& thread : busy) thread.join();
    set_file_step_hook({});

    ASSERT_TRUE(temp.has_value()) << temp.error().message();
    EXPECT_TRUE(content_went) << "an abandoned temporary stayed while others were writing";
    EXPECT_TRUE(old_empty_went) << "an empty leftover older than the grace stayed";
    EXPECT_EQ(empty_went, !made_by_name(how)) << "an empty leftover stayed where files are made unnamed";
    EXPECT_EQ(fs::exists(dir_ / empty), made_by_name(how)) << "a fresh empty file went where files are made by name";
    EXPECT_TRUE(held_saved.has_value()) << held_saved.error().message();
    EXPECT_EQ(held_names, 1) << "the held writer's new file was taken";
    EXPECT_EQ(read(dir_ / "held.json"), "held");
    EXPECT_EQ(busy_failures, 0);
    temp = std::unexpected(FileFailure{});
    fs::remove_all(dir_);
    fs::create_directory(dir_);
  }
}

// Where temporaries are made by name, a live writer's new file is empty and unlocked for the few calls
// before its lock: an unlocked empty leftover goes once its modification time is older than the grace (a
// minute), and before that not even its lock is tried. Where they are made unnamed, every unlocked empty
// one goes at once. A locked one never goes, however old; one with content goes at once. The clean-up of
// a folder by itself takes a grace of the caller's.
TEST_F(FileLayerTest, AnEmptyLeftoverGoesOnceOlderThanTheGraceWhereTemporariesAreMadeByName) {
  using namespace std::chrono_literals;
  ASSERT_EQ(kEmptyTempGrace, 60s);
  struct Left {
    std::string name;
    std::chrono::seconds age;
    bool locked = false;
    std::string content = "";
  };
  const std::string mark = ".calvisk-tmp-";
  const std::vector<Left> lefts = {
      {".a.json" + mark + "00000000000000a1.tmp", 0s},
      {".a.json" + mark + "00000000000000a2.tmp", 30s},
      {"clip" + mark + "00000000000000a3.mp4.part", 70s},
      {".a.json" + mark + "00000000000000a4.part", 24h},
      {".a.json" + mark + "00000000000000a5.tmp", -1h},  // a clock ahead of ours: not old at all
      {".a.json" + mark + "00000000000000a6.tmp", 24h, true},
      {".a.json" + mark + "00000000000000a7.tmp", 0s, false, "left"},
  };
  for (const Making how : test::kEveryMaking) {
    SCOPED_TRACE(test::making_name(how));
    for (const Left& left : lefts) {
      put(dir_ / left.name, left.content);
      make_old(dir_ / left.name, left.age);
    }
    test::LockingProcess holder(dir_ / lefts[5].name);
    ASSERT_TRUE(holder.locked());
    std::map<std::string, int> locks;
    set_file_step_hook(making(how, [&](FileOp op, const fs::path& path) {
      if (op == FileOp::Lock) ++locks[path.filename().string()];
      return 0;
    }));
    ASSERT_TRUE(write_file_atomic(dir_ / "doc.json", "{}").has_value());
    for (const Left& left : lefts) {
      SCOPED_TRACE(left.name + ", " + std::to_string(left.age.count()) + " s old");
      const bool young = left.content.empty() && left.age < kEmptyTempGrace;
      const bool goes = !left.locked && (!left.content.empty() || !made_by_name(how) || !young);
      EXPECT_NE(fs::exists(dir_ / left.name), goes);
      // It may be a live writer's at the moment before its lock, which a lock taken here would cost a name.
      if (made_by_name(how) && young) {
        EXPECT_EQ(locks[left.name], 0) << "its lock was tried";
      }
    }
    // By itself, with a grace of twenty seconds: the file of 0 s stays and the one of 30 s goes by name.
    remove_abandoned_temporaries(dir_, 20s);
    EXPECT_FALSE(fs::exists(dir_ / lefts[1].name));
    EXPECT_EQ(fs::exists(dir_ / lefts[0].name), made_by_name(how));
    set_file_step_hook({});
    holder.end();
    fs::remove_all(dir_);
    fs::create_directory(dir_);
  }
}

// A grace too short for a writer held up between making its file by name and locking it (a stalled
// network file system) costs that writer one more name, never its save: it finds its file gone at its
// lock and takes the next.
TEST_F(FileLayerTest, AWriterWhoseNewFileWentBeforeItsLockTakesAnotherName) {
  for (const Making how : {Making::NamedThenLocked, Making::LinkRefused}) {
    SCOPED_TRACE(test::making_name(how));
    std::vector<fs::path> names;
    bool cleaned = false;
    set_file_step_hook(making(how, [&](FileOp op, const fs::path& path) {
      if (op == FileOp::CreateTemp) names.push_back(path);
      if (op == FileOp::Lock && fs::exists(path) && !std::exchange(cleaned, true)) {
        remove_abandoned_temporaries(dir_, std::chrono::seconds(0));
      }
      return 0;
    }));
    ASSERT_TRUE(write_file_atomic(dir_ / "doc.json", "{}").has_value());
    set_file_step_hook({});
    EXPECT_TRUE(cleaned);
    EXPECT_EQ(names.size(), 2u) << "the first new file was not taken, or the writer gave up";
    EXPECT_EQ(read(dir_ / "doc.json"), "{}");
    EXPECT_EQ(entries(dir_), std::set<std::string>{"doc.json"});
    fs::remove(dir_ / "doc.json");
  }
}

// What a killed writer's target may hold: "<slot> <version>\n" and the padding that version gives, whole.
std::string versioned(int slot, std::uint64_t version) {
  std::string text = std::to_string(slot) + " " + std::to_string(version) + "\n";
  text.resize(4096, static_cast<char>('a' + version % 26));
  return text;
}

// The version of a whole file `versioned` made for the slot (any slot when < 0); none for a torn one.
std::optional<std::uint64_t> version_of(const std::string& text, int slot) {
  std::istringstream in(text);
  int written_by = -1;
  std::uint64_t version = 0;
  if (!(in >> written_by >> version) || (slot >= 0 && written_by != slot)) return std::nullopt;
  if (text != versioned(written_by, version)) return std::nullopt;
  return version;
}

// Writers in other processes, eight at once, are killed with SIGKILL again and again: at random moments,
// and every other one at its new file's lock, which where temporaries are made by name is the moment
// that leaves an empty one. In each way temporaries are made: no save ever fails, no target is torn or
// older than the last save its writer finished, the leftovers that hold content go at the next save, the
// empty ones once they are older than the grace, and then nothing is left but the targets.
TEST_F(FileLayerTest, WritersKilledAgainAndAgainLeaveNoTornOrLostFileAndNoLeftoverOnceTheGraceHasPassed) {
  constexpr int kSlots = 8;
  constexpr int kKills = 120;
  struct Report {
    int slot = 0;
    int kind = 0;  // kSaved, kAtLock or kFailed
    std::uint64_t version = 0;
  };
  constexpr int kSaved = 0;
  constexpr int kAtLock = 1;
  constexpr int kFailed = 2;
  const auto own_target = [](int slot) { return "s" + std::to_string(slot) + ".json"; };
  for (const Making how : test::kEveryMaking) {
    SCOPED_TRACE(test::making_name(how));
    int reports[2];
    ASSERT_EQ(::pipe2(reports, O_CLOEXEC), 0);
    // A writer of generation g saves its own target, and now and then the shared one, with versions
    // g << 32 | n; an odd generation stops at its own new file's lock in its (g % 4 + 1)th save and says so.
    const auto start_writer = [&](int slot, std::uint64_t generation) {
      const pid_t pid = ::fork();
      if (pid != 0) return pid;
      ::close(reports[0]);
      const auto say = [&](int kind, std::uint64_t version) {
        const Report report{slot, kind, version};
        if (::write(reports[1], &report, sizeof report) != sizeof report) ::_exit(3);
      };
      std::uint64_t saves = 0;
      fs::path made;
      set_file_step_hook(making(how, [&](FileOp op, const fs::path& path) {
        if (op == FileOp::CreateTemp) made = path;
        if (op == FileOp::Lock && path == made && generation % 2 == 1 && saves == generation % 4) {
          say(kAtLock, generation << 32);
          ::sleep(120);
          ::_exit(4);
        }
        return 0;
      }));
      for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
           std::chrono::steady_clock::now() < until; ++saves) {
        const std::uint64_t version = generation << 32 | saves;
        const bool shared = saves % 4 == 3;
        if (!write_file_atomic(dir_ / (shared ? "shared.json" : own_target(slot)), versioned(slot, version))) {
          say(kFailed, version);
          ::_exit(2);
        }
        if (!shared) say(kSaved, version);
      }
      ::_exit(0);
    };
    std::vector<pid_t> pids(kSlots);
    std::vector<std::uint64_t> generations(kSlots, 0);
    std::vector<std::optional<std::uint64_t>> last_saved(kSlots);
    int failures = 0;
    int kills = 0;
    const auto kill_and_restart = [&](int slot) {
      ::kill(pids[slot], SIGKILL);
      ::waitpid(pids[slot], nullptr, 0);
      ++kills;
      pids[slot] = start_writer(slot, ++generations[slot]);
    };
    const auto take = [&](const Report& report) {
      if (report.kind == kFailed) ++failures;
      if (report.kind == kSaved) {
        last_saved[report.slot] = std::max(last_saved[report.slot].value_or(0), report.version);
      }
      if (report.kind == kAtLock && generations[report.slot] == report.version >> 32) kill_and_restart(report.slot);
    };
    for (int slot = 0; slot < kSlots; ++slot) pids[slot] = start_writer(slot, 0);
    std::mt19937 random(static_cast<unsigned>(kills + kSlots * static_cast<int>(how)));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (kills < kKills && failures == 0 && std::chrono::steady_clock::now() < until) {
      pollfd ready{reports[0], POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(random() % 4)) > 0) {
        Report report;
        ASSERT_EQ(::read(reports[0], &report, sizeof report), static_cast<ssize_t>(sizeof report));
        take(report);
        continue;
      }
      // An even generation goes at a random moment; an odd one is waited for at its lock.
      const int slot = static_cast<int>(random() % kSlots);
      if (generations[slot] % 2 == 0) kill_and_restart(slot);
    }
    EXPECT_TRUE(failures > 0 || kills == kKills) << "the writers did not reach their locks in two minutes";
    for (const pid_t pid : pids) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ::close(reports[1]);
    for (Report report; ::read(reports[0], &report, sizeof report) == sizeof report;) {
      if (report.kind != kAtLock) take(report);
    }
    ::close(reports[0]);
    EXPECT_EQ(failures, 0);

    const auto check_targets = [&] {
      for (int slot = 0; slot < kSlots; ++slot) {
        if (!last_saved[slot]) continue;
        const auto version = version_of(read(dir_ / own_target(slot)), slot);
        ASSERT_TRUE(version.has_value()) << own_target(slot) << " is torn";
        EXPECT_GE(*version, *last_saved[slot]) << own_target(slot) << " lost a finished save";
      }
      if (fs::exists(dir_ / "shared.json")) {
        EXPECT_TRUE(version_of(read(dir_ / "shared.json"), -1)) << "shared.json is torn";
      }
    };
    const auto leftovers = [&](bool empty) {
      std::set<std::string> names;
      for (const auto& name : entries(dir_)) {
        if (is_marked_temp_name(name) && (fs::file_size(dir_ / name) == 0) == empty) names.insert(name);
      }
      return names;
    };
    check_targets();
    const std::set<std::string> empty_left = leftovers(true);
    if (made_by_name(how)) {
      EXPECT_FALSE(empty_left.empty()) << "no kill came between a new file and its lock";
    }
    // However long the kills took, the empty leftovers are all younger than the grace now.
    for (const auto& name : empty_left) make_old(dir_ / name, std::chrono::seconds(0));

    set_file_step_hook(making(how));
    ASSERT_TRUE(write_file_atomic(dir_ / "after.json", "after").has_value());
    EXPECT_EQ(leftovers(false), std::set<std::string>{}) << "a killed writer's content stayed";
    EXPECT_EQ(leftovers(true), made_by_name(how) ? empty_left : std::set<std::string>{})
        << "empty leftovers younger than the grace went, or older ones stayed";
    for (const auto& name : leftovers(true)) make_old(dir_ / name, kEmptyTempGrace + std::chrono::seconds(1));
    ASSERT_TRUE(write_file_atomic(dir_ / "after.json", "after").has_value());
    set_file_step_hook({});
    EXPECT_EQ(leftovers(true), std::set<std::string>{}) << "empty leftovers older than the grace stayed";
    check_targets();
    fs::remove_all(dir_);
    fs::create_directory(dir_);
  }
}

// A folder below a named folder is reached through no link, however it is opened or made.
TEST_F(FileLayerTest, FoldersBelowANamedFolderAreNeverLinks) {
  fs::create_directories(dir_ / "named" / "real" / "deeper");
  fs::create_directories(dir_ / "elsewhere" / "deeper");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "named" / "link");
  fs::create_directory_symlink(dir_ / "named" / "real", dir_ / "named" / "inner-link");
  put(dir_ / "named" / "file", "x");
  auto named = Folder::open(dir_ / "named");
  ASSERT_TRUE(named.has_value());
  struct Case {
    fs::path relative;
    int error;  // 0: opened
  };
  const Case cases[] = {{"real", 0},           {"real/deeper", 0},       {"link", ELOOP},
                        {"link/deeper", ELOOP}, {"inner-link", ELOOP},    {"../named", EXDEV},
                        {"file", ENOTDIR},      {"missing", ENOENT}};
  for (const BeneathWalk walk : {BeneathWalk::Openat2, BeneathWalk::OneNameAtATime}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.relative.string() + (walk == BeneathWalk::Openat2 ? " openat2" : " name by name"));
      auto opened = named->open_beneath(c.relative, walk);
      EXPECT_EQ(opened.has_value() ? 0 : opened.error().error_number, c.error);
    }
  }
  for (const auto& c : {Case{"link/new", ELOOP}, Case{"inner-link", ELOOP}, Case{"made/below", 0},
                        Case{"file/below", ENOTDIR}}) {
    SCOPED_TRACE("make " + c.relative.string());
    auto made = named->make_beneath(c.relative, kUserFolderMode);
    EXPECT_EQ(made.has_value() ? 0 : made.error().error_number, c.error);
  }
  EXPECT_TRUE(fs::is_directory(dir_ / "named" / "made" / "below"));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere" / "new"));
}

}  // namespace
}  // namespace calvisk
