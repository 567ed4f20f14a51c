/*
 * Tests for opening a target with an outside program. Each FakeDesktop writes a shell script into
 * a temporary home for XdgOpener to run, and the tests read back the files that script leaves
 * beside itself. open() reports the outcome or the failure as text. start() returns while the
 * program still runs. FakeOpener only records targets and fails when told to.
 */
#include "platform/opener.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake/fake_opener.hpp"
#include "platform/fake/temp_home.hpp"
#include "platform/linux/posix_process.hpp"
#include "platform/linux/xdg_opener.hpp"

namespace calvisk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A stand-in for xdg-open: a small script in a temporary folder.
class FakeDesktop {
 public:
  // home_ is declared before script_, so it is built first and home_.root() is ready here.
  explicit FakeDesktop(const std::string& body) : script_(home_.root() / "open-with") {
    // The temporary stream is flushed and closed at the end of this statement, before the
    // permissions change and before any run.
    std::ofstream(script_) << "#!/bin/sh\n" << body << "\n";
    // owner_all gives the owner execute rights, so the script can be run directly.
    fs::permissions(script_, fs::perms::owner_all);
  }
  std::string program() const { return script_.string(); }
  fs::path file(const char* name) const { return home_.root() / name; }
  std::string read(const char* name) const {
    std::ifstream in(file(name));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  TempHome home_;
  fs::path script_;
};

TEST(XdgOpener, PassesTheTargetAsOneArgument) {
  const std::vector<std::string> targets = {
      "/home/user/My Pictures/room 1.png",
      "https://example.com/a?b=1&c=2;d",
      "file:///tmp/$(touch pwned)`id`",
      "/tmp/\xE5\xAE\xA2\xE5\x8E\x85.jpg",
  };
  for (const auto& target : targets) {
    // The script writes the argument count and then the first argument into "args". A target
    // passed whole reads back as "1\n" + target + "\n". A missing "pwned" file shows that the
    // shell text inside the target was never run.
    FakeDesktop desktop("printf '%s\\n' \"$#\" \"$1\" > \"$(dirname \"$0\")/args\"");
    XdgOpener opener(desktop.program());
    const auto opened = opener.open(target);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(desktop.read("args"), "1\n" + target + "\n");
    EXPECT_FALSE(fs::exists(desktop.file("pwned")));
  }
}

TEST(XdgOpener, FailuresAreTexts) {
  struct Case {
    const char* name;
    std::string script;  // empty: the program does not exist
    std::string target;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"non-zero exit with a message", "echo 'no application for this file' >&2; exit 4", "/x.png",
       "could not open /x.png (status 4): no application for this file"},
      {"non-zero exit, silent", "exit 2", "/x.png", "(status 2)"},
      {"killed", "kill -KILL $$", "/x.png", "(signal 9)"},
      {"program missing", "", "/x.png", std::string(kProcessNotStarted)},
      {"empty target", "touch \"$(dirname \"$0\")/ran\"", "", std::string(kOpenerBadTarget)},
      {"option-like target", "touch \"$(dirname \"$0\")/ran\"", "--help", std::string(kOpenerBadTarget)},
  };
  for (const auto& c : cases) {
    FakeDesktop desktop(c.script);
    // An empty script stands for a missing program, so the opener gets a path that was never
    // written.
    XdgOpener opener(c.script.empty() ? desktop.file("missing").string() : desktop.program());
    const auto opened = opener.open(c.target);
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_NE(opened.error().find(c.error_part), std::string::npos) << c.name << ": " << opened.error();
    // Only the script creates "ran". A bad target must be refused before the script runs, and the
    // other scripts never touch that file.
    EXPECT_FALSE(fs::exists(desktop.file("ran"))) << c.name;
  }
}

TEST(XdgOpener, AProgramThatStaysOpenIsLeftRunning) {
  FakeDesktop desktop("echo $$ > \"$(dirname \"$0\")/pid\"; exec sleep 1000");
  // With a 1 ms second argument, open() still succeeds while the script sleeps on.
  XdgOpener opener(desktop.program(), 1ms);
  ASSERT_TRUE(opener.open("/x.png").has_value());
  pid_t pid = 0;
  // Polls up to 30,000 times at 1 ms, about 30 s, for the pid. exec keeps that pid for sleep.
  for (int i = 0; i < 30'000 && pid == 0; ++i) {
    std::ifstream in(desktop.file("pid"));
    if (!(in >> pid)) std::this_thread::sleep_for(1ms);
  }
  ASSERT_GT(pid, 0);
  // Signal 0 only checks that the process still exists.
  EXPECT_EQ(::kill(pid, 0), 0) << "the viewer was stopped";
  ::kill(-pid, SIGKILL);
}

// start() hands the target on and comes back while the program still runs; what the program reports
// later is not its answer. Only a program that cannot start, or a target it must not get, fails it.
TEST(XdgOpener, StartDoesNotWaitForTheProgram) {
  FakeDesktop desktop("while [ ! -e \"$(dirname \"$0\")/go\" ]; do sleep 0.02; done; printf '%s\\n' \"$1\" > \"$(dirname \"$0\")/args\"; exit 5");
  XdgOpener opener(desktop.program(), 60s);
  // Should start() wait anyway, the program is let go after a while, so that the test fails instead of
  // hanging.
  std::atomic<bool> started{false};
  std::thread letting_go([&] {
    // Waits up to about 5 s for start() to return before creating "go", so a start() that waits
    // cannot hang.
    for (int i = 0; i < 5000 && !started; ++i) std::this_thread::sleep_for(1ms);
    std::ofstream(desktop.file("go")) << "";
  });
  const auto opened = opener.start("/x.png");
  // This is read before started is set. If "go" already exists, start() returned only after the
  // helper thread released the script.
  const bool program_still_waiting = !fs::exists(desktop.file("go"));
  started = true;
  letting_go.join();
  EXPECT_TRUE(opened.has_value()) << opened.error();
  EXPECT_TRUE(program_still_waiting) << "start() waited for the program";
  // The script writes "args" only after "go" appears, so this polls for the file.
  for (int i = 0; i < 30'000 && desktop.read("args").empty(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(desktop.read("args"), "/x.png\n");

  XdgOpener missing(desktop.file("missing").string());
  ASSERT_FALSE(missing.start("/x.png").has_value());
  EXPECT_NE(missing.start("/x.png").error().find(kProcessNotStarted), std::string::npos);
  EXPECT_NE(opener.start("--help").error().find(kOpenerBadTarget), std::string::npos);
}

TEST(FakeOpener, RecordsTargetsAndFailsOnRequest) {
  FakeOpener opener;
  EXPECT_TRUE(opener.open("/a").has_value());
  opener.fail_with("E5: cannot open");
  // The failing call is still recorded, as targets() shows next.
  EXPECT_EQ(opener.open("https://b").error(), "E5: cannot open");
  EXPECT_EQ(opener.targets(), (std::vector<std::string>{"/a", "https://b"}));
}

}  // namespace
}  // namespace calvisk
