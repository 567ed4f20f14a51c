// The process launcher at its edges: a cancel seen within one poll interval, the output cap to the
// byte, what children inherit (descriptors, ignored signals), and stopping after the child has exited.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fake/temp_home.hpp"
#include "platform/linux/posix_process.hpp"
#include "support/polled_flag.hpp"
#include "support/eventually.hpp"

namespace calvisk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using Clock = std::chrono::steady_clock;

constexpr auto kGenerous = std::chrono::milliseconds(60'000);

ProcessSpec shell(std::string script, std::vector<std::string> extra = {}) {
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", std::move(script), "sh"};
  spec.args.insert(spec.args.end(), extra.begin(), extra.end());
  return spec;
}

// A cancel check the test raises right after the wait has polled it.
// The pipes this process holds open now, as "pipe:[inode]".
std::set<std::string> open_pipes() {
  std::set<std::string> pipes;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with("pipe:")) pipes.insert(target);
  }
  return pipes;
}

using test::PolledFlag;

TEST(ProcessWaitPromise, ACancelEndsTheWaitWithinOnePollInterval) {
  PosixProcessLauncher launcher;
  auto child = launcher.start(shell("sleep 1000"));
  ASSERT_TRUE(child.has_value());
  PolledFlag flag;
  ProcessWait outcome = ProcessWait::Exited;
  Clock::time_point ended;
  std::thread waiter([&] {
    outcome = (*child)->wait(std::nullopt, [&] { return flag(); });
    ended = Clock::now();
  });
  flag.wait_for_next_poll();  // the first poll is at once; raise after the next, a full interval later
  const auto raised = flag.raise_after_next_poll();
  waiter.join();
  EXPECT_EQ(outcome, ProcessWait::Cancelled);
  EXPECT_LT(ended - raised, 1s) << "the wait slept through the cancel";
  (*child)->stop();
}

TEST(ProcessOutputCap, KeepsExactlyTheCapAndSaysWhetherAnythingWasDropped) {
  struct Case {
    std::size_t written;
    std::size_t cap;
    bool truncated;
  };
  PosixProcessLauncher launcher;
  for (const Case& c : {Case{1000, 1000, false}, Case{1001, 1000, true}, Case{999, 1000, false}, Case{1, 0, true}}) {
    SCOPED_TRACE(std::to_string(c.written) + " bytes, cap " + std::to_string(c.cap));
    ProcessSpec spec = shell("head -c \"$1\" /dev/zero | tr '\\0' x; head -c \"$1\" /dev/zero | tr '\\0' y >&2",
                             {std::to_string(c.written)});
    spec.output_cap = c.cap;
    const auto exit = run_process(launcher, spec, kGenerous);
    ASSERT_TRUE(exit.has_value()) << exit.error();
    EXPECT_EQ(exit->out, std::string(std::min(c.written, c.cap), 'x'));
    EXPECT_EQ(exit->err, std::string(std::min(c.written, c.cap), 'y'));
    EXPECT_EQ(exit->out_truncated, c.truncated);
    EXPECT_EQ(exit->err_truncated, c.truncated);
  }
}

TEST(ProcessInheritance, AChildGetsNoOtherChildsPipesAndNoIgnoredSignals) {
  // The test program ignores SIGPIPE (its loopback peers write to clients that may be gone); a child must
  // start with the defaults all the same.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before {};
  ::sigaction(SIGPIPE, &ignore, &before);
  PosixProcessLauncher launcher;
  const auto pipes_before = open_pipes();
  auto running = launcher.start(shell("sleep 1000"));  // its pipes stay open in this process meanwhile
  ASSERT_TRUE(running.has_value());
  std::set<std::string> pipes_of_running;
  for (const auto& pipe : open_pipes()) {
    if (!pipes_before.contains(pipe)) pipes_of_running.insert(pipe);
  }
  ASSERT_FALSE(pipes_of_running.empty());
  const auto exit = run_process(
      launcher,
      shell("for fd in /proc/self/fd/*; do n=${fd##*/}; [ \"$n\" -gt 2 ] && readlink \"$fd\"; done; "
            "grep '^SigIgn:' /proc/self/status"),
      kGenerous);
  ::sigaction(SIGPIPE, &before, nullptr);
  (*running)->stop();
  ASSERT_TRUE(exit.has_value()) << exit.error();
  for (const auto& pipe : pipes_of_running) {
    EXPECT_EQ(exit->out.find(pipe), std::string::npos) << "another child's pipe was inherited:\n" << exit->out;
  }
  const auto at = exit->out.find("SigIgn:");
  ASSERT_NE(at, std::string::npos) << exit->out;
  const unsigned long long ignored = std::stoull(exit->out.substr(at + 7), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << "the child starts with SIGPIPE ignored: " << exit->out;
}

// A child leads a process group of its own, which stop() kills whole, in our session.
TEST(ProcessInheritance, AChildLeadsAGroupOfItsOwnInOurSession) {
  PosixProcessLauncher launcher;
  auto child = launcher.start(shell("exec cat /proc/self/stat"));
  ASSERT_TRUE(child.has_value()) << child.error();
  ASSERT_EQ((*child)->wait(kGenerous), ProcessWait::Exited);
  // pid (comm) state ppid pgrp session ...
  std::istringstream stat((*child)->result()->out);
  std::string pid, comm, state, ppid, group, session;
  stat >> pid >> comm >> state >> ppid >> group >> session;
  EXPECT_EQ(pid, std::to_string((*child)->pid())) << stat.str();
  EXPECT_EQ(group, pid) << stat.str();
  EXPECT_EQ(session, std::to_string(::getsid(0))) << stat.str();
}

// The descriptors a child keeps may be given in any order: each reaches the program, however the numbers
// above, between and below them are closed.
TEST(ProcessInheritance, KeptDescriptorsGivenInAnyOrderAllReachTheProgram) {
  TempHome home;
  const std::vector<int> targets = {9, 5, 7};  // one digit each: sh redirects no more
  std::vector<std::pair<int, int>> fds;
  for (const int target : targets) {
    const fs::path file = home.root() / ("fd" + std::to_string(target));
    const int opened = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(opened, 0);
    // Far above the targets, so that no dup2 of one lands on another's source.
    const int source = ::fcntl(opened, F_DUPFD_CLOEXEC, 100);
    ::close(opened);
    ASSERT_GE(source, 100);
    fds.emplace_back(source, target);
  }
  ChildPlan plan;
  plan.program = "/bin/sh";
  plan.argv = {"sh", "-c", "for fd in 9 5 7; do eval \"echo kept $fd >&$fd\"; done"};
  plan.null_stdin = true;
  plan.fds = fds;
  const auto started = start_child(plan);
  for (const auto& [source, target] : fds) ::close(source);
  ASSERT_TRUE(started.has_value()) << std::strerror(started.error());
  int status = 0;
  ASSERT_EQ(::waitpid(*started, &status, 0), *started);
  for (const int target : targets) {
    std::ifstream in(home.root() / ("fd" + std::to_string(target)));
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "kept " + std::to_string(target)) << "descriptor " << target << " was closed in the child";
  }
}

TEST(ProcessStop, AnExitedChildsLeftoversAreStoppedAndItsExitStands) {
  TempHome home;
  const fs::path pid_file = home.root() / "grandchild.pid";
  PosixProcessLauncher launcher;
  auto child = launcher.start(shell("sleep 1000 & echo $! > \"$1\"; exit 4", {pid_file.string()}));
  ASSERT_TRUE(child.has_value());
  ASSERT_EQ((*child)->wait(kGenerous), ProcessWait::Exited);
  pid_t grandchild = 0;
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(pid_file);
    return static_cast<bool>(in >> grandchild) && grandchild > 0;
  }));
  // A cancel that comes after the exit changes nothing: the exit is the answer.
  EXPECT_EQ((*child)->wait(std::nullopt, [] { return true; }), ProcessWait::Exited);
  (*child)->stop();
  EXPECT_TRUE(eventually([&] { return test::process_gone(grandchild); })) << "stop left what the child started running";
  ASSERT_TRUE((*child)->result().has_value());
  EXPECT_EQ((*child)->result()->code, 4);
}

}  // namespace
}  // namespace calvisk
