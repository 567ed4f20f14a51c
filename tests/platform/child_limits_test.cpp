// What the programs the client starts inherit from it. The client lifts its own soft limit on open files;
// every way it starts a program (the process launcher behind the CAD normalizer, the desktop opener behind
// files, folders, addresses and the video player, the installer) must hand the program the limit the client
// was given, and none of the descriptors the client's libraries hold. Each test runs in a forked copy of this
// test program, so that the limit it raises there, the one raise_open_files_limit keeps and a system call
// filter it sets never reach the other tests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/open_files_limit.hpp"
#include "platform/linux/posix_installer.hpp"
#include "platform/linux/posix_process.hpp"
#include "platform/linux/xdg_opener.hpp"
#include "support/eventually.hpp"
#include "support/refused_calls.hpp"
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
// not there, or is a file) passes the search on, an empty entry is the working folder, and only when nothing
// can be run is that the error. A file found that the system cannot run ends the search with that error, as
// with execvp, but is never run by a shell.
TEST_F(ChildLimits, AProgramNameIsLookedUpOnPathAsExecvpDoes) {
  const fs::path missing = folder / "missing";
  const fs::path not_runnable = folder / "not-runnable";
  const fs::path runnable = folder / "runnable";
  const fs::path no_format = folder / "no-format";
  const fs::path a_file = folder / "a-file";
  fs::create_directories(not_runnable);
  fs::create_directories(runnable);
  fs::create_directories(no_format);
  std::ofstream(a_file) << "";
  std::ofstream(not_runnable / "calvisk-probe") << "#!/bin/sh\necho wrong\n";
  fs::permissions(not_runnable / "calvisk-probe", fs::perms::owner_read | fs::perms::owner_write);
  std::ofstream(runnable / "calvisk-probe") << "#!/bin/sh\necho right\n";
  fs::permissions(runnable / "calvisk-probe", fs::perms::owner_all);
  // Without a #! line: execvp would hand it to /bin/sh.
  std::ofstream(no_format / "calvisk-probe") << "echo run by a shell\n";
  fs::permissions(no_format / "calvisk-probe", fs::perms::owner_all);

  struct Case {
    std::string path;
    std::string answer;  // the output, or the start error's cause
    std::optional<fs::path> working_dir = std::nullopt;
    std::string program = "calvisk-probe";
  };
  const std::vector<Case> cases = {
      {missing.string() + ":" + not_runnable.string() + ":" + runnable.string(), "right\n"},
      {not_runnable.string() + ":" + missing.string(), std::strerror(EACCES)},
      {missing.string(), std::strerror(ENOENT)},
      {a_file.string() + ":" + runnable.string(), "right\n"},
      {missing.string() + ":", "right\n", runnable},
      {":" + missing.string(), "right\n", runnable},
      {no_format.string() + ":" + runnable.string(), std::strerror(ENOEXEC)},
      // A relative path with a slash is the working folder's, as execve takes it, and never looked up on PATH.
      {missing.string(), "right\n", folder, "runnable/calvisk-probe"},
      {folder.string(), std::strerror(ENOENT), runnable, "runnable/calvisk-probe"},
      {folder.string(), std::strerror(ENOENT), std::nullopt, "runnable/calvisk-probe"},
  };
  for (const Case& c : cases) {
    const std::string said = in_forked_copy([&]() -> std::string {
      ::setenv("PATH", c.path.c_str(), 1);  // only this copy of the test program sees it
      PosixProcessLauncher launcher;
      const auto ran = run_process(launcher, {.program = c.program, .working_dir = c.working_dir}, kGenerous);
      if (ran) return ran->out;
      const std::string prefix = std::string(kProcessNotStarted) + c.program + ": ";
      return ran.error().starts_with(prefix) ? ran.error().substr(prefix.size()) : ran.error();
    });
    EXPECT_EQ(said, c.answer) << c.program << " with PATH=" << c.path;
  }
}

// Makes close_range fail with ENOSYS in this process and in what it starts, as on kernels before 5.9.
// Answers whether it does now.
bool refuse_close_range() {
  return test::refuse_calls({{__NR_close_range, ENOSYS}}) && ::close_range(~0U, ~0U, 0) != 0 && errno == ENOSYS;
}

// The whole of a file once it is there, written whole by a rename.
std::string read_all_when_written(const fs::path& file) {
  if (!test::eventually([&] { return fs::exists(file); }, kGenerous)) return "nothing written to " + file.string();
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The descriptors the listing of `ls -l` names, as number -> target.
std::map<int, std::string> descriptors_listed(const std::string& listing) {
  std::map<int, std::string> out;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    const auto arrow = line.find(" -> ");
    const auto space = line.rfind(' ', arrow == std::string::npos ? 0 : arrow - 1);
    if (arrow == std::string::npos || space == std::string::npos) continue;
    out[std::stoi(line.substr(space + 1, arrow - space - 1))] = line.substr(arrow + 4);
  }
  return out;
}

// Descriptors the client's libraries open without close-on-exec (the web engine's and GLib's random sources
// do) stay with the client, however the program is started and whether or not the kernel has close_range;
// the installer's package, which the program runs from, is the one descriptor handed on.
class ChildDescriptors : public ChildLimits {
 protected:
  ChildDescriptors() {
    std::ofstream(leaked) << "";
    // One below whatever the starts open and one far above, both without close-on-exec.
    low = ::open(leaked.c_str(), O_RDONLY);
    high = low >= 0 ? ::fcntl(low, F_DUPFD, 700) : -1;
  }
  ~ChildDescriptors() override {
    if (high >= 0) ::close(high);
    if (low >= 0) ::close(low);
  }

  // What each way of starting a program lists of its descriptors, by way; empty when `setup` answers false.
  std::map<std::string, std::string> listings(const std::function<bool()>& setup) {
    const std::string said = in_forked_copy([&]() -> std::string {
      if (!setup()) return "";
      std::ostringstream out;
      PosixProcessLauncher launcher;
      const auto ran = run_process(launcher, {.program = "/bin/ls", .args = {"-l", "/proc/self/fd"}}, kGenerous);
      out << "== launcher\n" << (ran ? ran->out : ran.error() + "\n");

      const fs::path opener_script = folder / "open-with";
      std::ofstream(opener_script) << "#!/bin/sh\nls -l /proc/$$/fd > \"$1.part\" && mv \"$1.part\" \"$1\"\n";
      fs::permissions(opener_script, fs::perms::owner_all);
      XdgOpener opener(opener_script.string(), kGenerous);
      const fs::path opened_file = folder / "opened";
      const auto opened = opener.open(opened_file.string());
      out << "== opener.open\n" << (opened ? read_all_when_written(opened_file) : opened.error() + "\n");
      const fs::path started_file = folder / "started";
      const auto started = opener.start(started_file.string());
      out << "== opener.start\n" << (started ? read_all_when_written(started_file) : started.error() + "\n");

      const fs::path package = folder / "package.sh";
      const std::string installed = (folder / "installed").string();
      std::ofstream(package) << "#!/bin/sh\nls -l /proc/$$/fd > '" << installed << ".part' && mv '" << installed
                             << ".part' '" << installed << "'\n";
      PosixInstaller installer;
      auto opened_package = installer.open(package);
      if (!opened_package) return "== installer\n" + opened_package.error() + "\n";
      const auto installing = installer.start(**opened_package);
      out << "== installer\n" << (installing ? read_all_when_written(installed) : installing.error() + "\n");
      return out.str();
    });
    std::map<std::string, std::string> by_way;
    std::string way;
    std::istringstream lines(said);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("== ")) {
        way = line.substr(3);
      } else {
        by_way[way] += line + "\n";
      }
    }
    return by_way;
  }

  void expect_left_behind(const std::map<std::string, std::string>& by_way) {
    ASSERT_GE(low, 0);
    ASSERT_GE(high, 700);
    for (const char* way : {"launcher", "opener.open", "opener.start", "installer"}) {
      const auto found = by_way.find(way);
      ASSERT_NE(found, by_way.end()) << way << " did not answer";
      const std::string& listing = found->second;
      const auto fds = descriptors_listed(listing);
      EXPECT_TRUE(fds.contains(0) && fds.contains(1) && fds.contains(2)) << way << ":\n" << listing;
      EXPECT_EQ(listing.find(leaked.filename().string()), std::string::npos)
          << way << " holds the client's descriptor:\n" << listing;
    }
    // ls started directly: nothing but 0-2 and the folder it lists.
    const std::string& listing = by_way.at("launcher");
    for (const auto& [fd, target] : descriptors_listed(listing)) {
      EXPECT_TRUE(fd <= 2 || target.starts_with("/proc/")) << fd << " -> " << target << " in\n" << listing;
    }
  }

  fs::path leaked = folder / "leaked-descriptor";
  int low = -1;
  int high = -1;
};

TEST_F(ChildDescriptors, AStartedProgramGetsNoneOfTheClientsDescriptors) {
  expect_left_behind(listings([] { return true; }));
}

TEST_F(ChildDescriptors, AStartedProgramGetsNoneOfTheClientsDescriptorsWithoutCloseRange) {
  const auto by_way = listings(refuse_close_range);
  if (by_way.empty()) GTEST_SKIP() << "no system call filter here to take close_range away";
  expect_left_behind(by_way);
}

}  // namespace
}  // namespace calvisk
