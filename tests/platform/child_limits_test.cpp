// What the programs the client starts inherit from it. The client lifts its own soft limit on open files;
// every way it starts a program (the process launcher behind the CAD normalizer, the desktop opener behind
// files, folders, addresses and the video player, the installer) must hand the program the limit the client
// was given. Each test runs in a forked copy of this test program, so that the limit it raises there, and
// the one raise_open_files_limit keeps, never reach the other tests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/open_files_limit.hpp"
#include "platform/linux/posix_installer.hpp"
#include "platform/linux/posix_process.hpp"
#include "platform/linux/xdg_opener.hpp"
#include "support/eventually.hpp"
#include "support/test_tls.hpp"

namespace calvisk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kGenerous = std::chrono::milliseconds(60'000);

// Runs `body` in a forked copy of this program and returns what it answered, or why it did not.
std::string in_forked_copy(const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  const pid_t pid = ::fork();
  if (pid < 0) return std::string("fork: ") + std::strerror(errno);
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string said;
    try {
      said = body();
    } catch (const std::exception& e) {
      said = std::string("exception: ") + e.what();
    }
    for (std::size_t done = 0; done < said.size();) {
      const ssize_t n = ::write(pipe_fds[1], said.data() + done, said.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    std::_Exit(0);
  }
  ::close(pipe_fds[1]);
  std::string said;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    said.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) said += "\nthe forked copy did not end cleanly";
  return said;
}

// Makes the soft limit lower than the hard one if it is not already (the client's case at start) and raises
// it as the client does. Answers the soft limit given, or an empty text when nothing could be raised here.
std::string raise_as_the_client_does() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max == RLIM_INFINITY || limit.rlim_max < 64) return {};
  if (limit.rlim_cur >= limit.rlim_max) {
    limit.rlim_cur = std::min<rlim_t>(1024, limit.rlim_max - 1);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
  }
  const rlim_t given = limit.rlim_cur;
  raise_open_files_limit();
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur != limit.rlim_max) return {};
  return std::to_string(given);
}

std::string read_when_written(const fs::path& file) {
  std::string text;
  const bool written = test::eventually([&] {
    std::ifstream in(file);
    return static_cast<bool>(std::getline(in, text));
  }, kGenerous);
  return written ? text : "nothing written to " + file.string();
}

// A shell script that writes its soft limit on open files into `into` (the first argument when empty),
// whole or not at all.
void write_limit_script(const fs::path& script, const std::string& into = "$1") {
  std::ofstream(script) << "#!/bin/sh\nulimit -n > \"" << into << ".part\" && mv \"" << into << ".part\" \"" << into
                        << "\"\n";
  fs::permissions(script, fs::perms::owner_all);
}

class ChildLimits : public testing::Test {
 protected:
  ~ChildLimits() override { fs::remove_all(folder); }
  fs::path folder = test::make_temp_folder("calvisk-child-limits");
};

TEST_F(ChildLimits, EveryWayOfStartingAProgramGivesItTheSoftLimitTheClientWasGiven) {
  const std::string said = in_forked_copy([&]() -> std::string {
    const std::string given = raise_as_the_client_does();
    if (given.empty()) return "skip";
    std::ostringstream out;
    out << "given " << given << "\n";
    rlimit raised{};
    ::getrlimit(RLIMIT_NOFILE, &raised);
    out << "raised " << raised.rlim_cur << "\n";

    PosixProcessLauncher launcher;
    const auto ran = run_process(launcher, {.program = "/bin/sh", .args = {"-c", "ulimit -n"}}, kGenerous);
    out << "launcher " << (ran ? ran->out.substr(0, ran->out.find('\n')) : ran.error()) << "\n";

    const fs::path opener_script = folder / "open-with";
    write_limit_script(opener_script);
    XdgOpener opener(opener_script.string(), kGenerous);
    const fs::path opened_file = folder / "opened";
    const auto opened = opener.open(opened_file.string());
    out << "opener.open " << (opened ? read_when_written(opened_file) : opened.error()) << "\n";
    const fs::path started_file = folder / "started";
    const auto started = opener.start(started_file.string());
    out << "opener.start " << (started ? read_when_written(started_file) : started.error()) << "\n";

    const fs::path package = folder / "package.sh";
    const fs::path installed_file = folder / "installed";
    write_limit_script(package, installed_file.string());
    PosixInstaller installer;
    auto opened_package = installer.open(package);
    if (!opened_package) return "installer.open " + opened_package.error();
    const auto installing = installer.start(**opened_package);
    out << "installer " << (installing ? read_when_written(installed_file) : installing.error()) << "\n";
    return out.str();
  });
  if (said == "skip") GTEST_SKIP() << "no soft limit below a finite hard one to raise here";

  std::map<std::string, std::string> seen;
  std::istringstream lines(said);
  for (std::string line; std::getline(lines, line);) {
    const auto space = line.find(' ');
    seen[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
  }
  ASSERT_TRUE(seen.contains("given")) << said;
  ASSERT_NE(seen["raised"], seen["given"]) << said;
  for (const char* way : {"launcher", "opener.open", "opener.start", "installer"}) {
    EXPECT_EQ(seen[way], seen["given"]) << way << " (the client's limit is " << seen["raised"] << ")\n" << said;
  }
}

// A name without a folder is looked up on PATH as execvp does: a folder where it cannot be run (or that is
// not there) passes the search on, and only when nothing can be run is that the error.
TEST_F(ChildLimits, AProgramNameIsLookedUpOnPathAsExecvpDoes) {
  const fs::path missing = folder / "missing";
  const fs::path not_runnable = folder / "not-runnable";
  const fs::path runnable = folder / "runnable";
  fs::create_directories(not_runnable);
  fs::create_directories(runnable);
  std::ofstream(not_runnable / "calvisk-probe") << "#!/bin/sh\necho wrong\n";
  fs::permissions(not_runnable / "calvisk-probe", fs::perms::owner_read | fs::perms::owner_write);
  std::ofstream(runnable / "calvisk-probe") << "#!/bin/sh\necho right\n";
  fs::permissions(runnable / "calvisk-probe", fs::perms::owner_all);

  struct Case {
    std::string path;
    std::string answer;  // the output, or the start error's cause
  };
  const std::vector<Case> cases = {
      {missing.string() + ":" + not_runnable.string() + ":" + runnable.string(), "right\n"},
      {not_runnable.string() + ":" + missing.string(), std::strerror(EACCES)},
      {missing.string(), std::strerror(ENOENT)},
  };
  for (const Case& c : cases) {
    const std::string said = in_forked_copy([&]() -> std::string {
      ::setenv("PATH", c.path.c_str(), 1);  // only this copy of the test program sees it
      PosixProcessLauncher launcher;
      const auto ran = run_process(launcher, {.program = "calvisk-probe"}, kGenerous);
      if (ran) return ran->out;
      const std::string prefix = std::string(kProcessNotStarted) + "calvisk-probe: ";
      return ran.error().starts_with(prefix) ? ran.error().substr(prefix.size()) : ran.error();
    });
    EXPECT_EQ(said, c.answer) << "PATH=" << c.path;
  }
}

}  // namespace
}  // namespace calvisk
