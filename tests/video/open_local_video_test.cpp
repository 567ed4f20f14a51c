// Opening a saved video: only an existing video file or a folder reaches the desktop, by its resolved
// absolute path; what the page may not open is refused with its text. With the Linux opener, the target
// reaches the opening program as exactly one argument.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/fake/fake_opener.hpp"
#include "platform/linux/xdg_opener.hpp"
#include "support/eventually.hpp"
#include "support/test_tls.hpp"
#include "video/open_local_video.hpp"

namespace calvisk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The fixture builds a folder with a non-ASCII name, a video, an uppercase-extension video,
// executables, a desktop launcher, a text file and two symlinks. Each test gets its own root,
// removed afterwards.
class OpenLocalVideo : public testing::Test {
 protected:
  OpenLocalVideo() {
    fs::create_directories(root / "项目 folder");
    touch(video);
    touch(root / "项目 folder" / "clip.WebM");
    touch(root / "run.sh", 0755);
    touch(root / "launcher.desktop");
    touch(root / "program", 0755);
    touch(root / "notes.txt");
    // This link carries a video extension but resolves to an executable script, so the extension
    // of the given name alone cannot pass it.
    fs::create_symlink(root / "run.sh", root / "disguised.mp4");
    fs::create_symlink(video, root / "link-to-video");
  }
  ~OpenLocalVideo() override { fs::remove_all(root); }

  static void touch(const fs::path& path, mode_t mode = 0644) {
    std::ofstream(path) << "x";
    ::chmod(path.c_str(), mode);
  }

  std::expected<json, std::string> open(const std::string& path, bool folder) {
    return open_local_video(opener, {path, folder});
  }

  // `root` is made canonical so the expected paths match the resolved absolute paths the opener
  // receives.
  fs::path root = fs::canonical(test::make_temp_folder("video2-open"));
  fs::path video = root / "项目 folder" / "task-1.mp4";
  FakeOpener opener;
};

TEST_F(OpenLocalVideo, WhatIsOpenedAndWhatIsRefused) {
  const std::string not_video = "只能打开视频文件（mp4、webm、mov、m4v）或文件夹";
  struct Case {
    std::string path;
    bool folder;
    std::string opened;  // the target handed on; empty when refused
    std::string error;
  };
  // Surrounding whitespace is trimmed, the extension check ignores case, links and ".." are
  // resolved, and a folder given as a file opens as itself. In folder mode any existing file opens
  // its parent, even run.sh.
  const Case cases[] = {
      {video.string(), false, video.string(), ""},
      {"  " + video.string() + "\t", false, video.string(), ""},
      {(root / "项目 folder" / "clip.WebM").string(), false, (root / "项目 folder" / "clip.WebM").string(), ""},
      {(root / "link-to-video").string(), false, video.string(), ""},
      {(root / "项目 folder" / ".." / "项目 folder" / "task-1.mp4").string(), false, video.string(), ""},
      {(root / "项目 folder").string(), false, (root / "项目 folder").string(), ""},
      {video.string(), true, (root / "项目 folder").string(), ""},
      {(root / "项目 folder").string(), true, (root / "项目 folder").string(), ""},
      {(root / "run.sh").string(), true, root.string(), ""},
      {(root / "run.sh").string(), false, "", not_video},
      {(root / "launcher.desktop").string(), false, "", not_video},
      {(root / "program").string(), false, "", not_video},
      {(root / "notes.txt").string(), false, "", not_video},
      {(root / "disguised.mp4").string(), false, "", not_video},
      {(root / "gone.mp4").string(), false, "", "本地视频文件不存在"},
      {(root / "gone.mp4").string(), true, "", "本地视频文件不存在"},
      {" \t ", false, "", "本地视频路径为空"},
      {"", true, "", "本地视频路径为空"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.folder ? " (folder)" : " (file)"));
    // Counting targets before each call lets every case check for exactly one new target, or none
    // when refused.
    const std::size_t before = opener.targets().size();
    const auto answer = open(c.path, c.folder);
    const auto targets = opener.targets();
    if (c.error.empty()) {
      EXPECT_EQ(answer, json({{"opened", true}}));
      ASSERT_EQ(targets.size(), before + 1);
      EXPECT_EQ(targets.back(), c.opened);
    } else {
      EXPECT_EQ(answer, std::unexpected(c.error));
      EXPECT_EQ(targets.size(), before) << "something was opened";
    }
  }
}

// A relative path resolves against the current directory. That directory is restored before the
// assertions so a failure cannot leave it changed.
TEST_F(OpenLocalVideo, ARelativePathIsHandedOnAbsolute) {
  const fs::path previous = fs::current_path();
  fs::current_path(root / "项目 folder");
  const auto answer = open("task-1.mp4", false);
  fs::current_path(previous);
  EXPECT_EQ(answer, json({{"opened", true}}));
  EXPECT_EQ(opener.targets(), std::vector<std::string>{video.string()});
}

TEST_F(OpenLocalVideo, AnOpenerFailureIsReported) {
  opener.fail_with("xdg-open: no method available");
  // The opener's own error text is passed on after a fixed prefix.
  EXPECT_EQ(open(video.string(), false), std::unexpected(std::string("打开本地视频失败: xdg-open: no method available")));
}

TEST_F(OpenLocalVideo, TheDesktopProgramGetsTheTargetAsOneArgument) {
  // A stand-in for xdg-open, started by its absolute path, that writes down its arguments one a line.
  const fs::path program = root / "fake-xdg-open";
  const fs::path record = root / "arguments";
  // The script writes to a ".tmp" file and then moves it into place, so once `record` exists it
  // already holds every line.
  std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << record.string() << ".tmp' && mv '"
                          << record.string() << ".tmp' '" << record.string() << "'\n";
  ::chmod(program.c_str(), 0755);
  // The name holds a shell substitution, quotes and a dash-led word. It must arrive as one
  // argument with none of them interpreted.
  const fs::path odd = root / "a $(touch injected) 'quoted' -x.mp4";
  touch(odd);

  XdgOpener xdg(program.string(), std::chrono::seconds(10));
  EXPECT_EQ(open_local_video(xdg, {odd.string(), false}), json({{"opened", true}}));
  // The program is started and not waited for: its record comes when it has run.
  ASSERT_TRUE(test::eventually([&] { return fs::exists(record); }));
  std::ifstream in(record);
  std::string count;
  std::string argument;
  std::getline(in, count);
  std::getline(in, argument);
  EXPECT_EQ(count, "1");
  EXPECT_EQ(argument, odd.string());
  // A shell running the substitution would create "injected" in its working directory, so both
  // likely places are checked.
  EXPECT_FALSE(fs::exists(root / "injected"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "injected"));
}

}  // namespace
}  // namespace calvisk
