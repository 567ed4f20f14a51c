/*
 * Checks the POSIX process launcher against real /bin/sh children, and the scriptable fake
 * launcher against its script. Most tests build a ProcessSpec through shell, start it with
 * run_process or start, and then inspect the ProcessExit, the wait outcome, or whether pids still
 * exist. Where a grandchild or escaped descendant is involved, it writes its pid to a file under a
 * TempHome, which read_pid polls. The test can then check whether ending the child took that
 * process too. Timing checks rest on kGenerous, kGraceAndRoom and the library's
 * kProcessOutputGrace.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake/fake_process.hpp"
#include "platform/fake/temp_home.hpp"
#include "platform/linux/posix_process.hpp"
#include "support/eventually.hpp"

namespace calvisk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;

// The bound only keeps a broken build from hanging the run.
constexpr auto kGenerous = std::chrono::milliseconds(60'000);
// A dropped handle reads a held pipe for its 250 ms grace and then lets go. This bound leaves a loaded
// machine plenty of room past the grace and still fails a grace ten times as long.
constexpr auto kGraceAndRoom = std::chrono::milliseconds(2'000);

// Runs script under sh -c, where the word "sh" fills $0. Each string in extra therefore becomes
// $1, $2 and so on, as a separate argument that no shell parses again.
ProcessSpec shell(std::string script, std::vector<std::string> extra = {}) {
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", std::move(script), "sh"};
  spec.args.insert(spec.args.end(), extra.begin(), extra.end());
  return spec;
}

// Polls until the file holds a positive pid, because the child writes it some time after start
// returns. A poll that never succeeds is recorded as a failure, and some callers then stop on
// ASSERT_GT.
pid_t read_pid(const fs::path& file) {
  pid_t pid = 0;
  EXPECT_TRUE(eventually([&] {
    std::ifstream in(file);
    return static_cast<bool>(in >> pid) && pid > 0;
  }));
  return pid;
}

TEST(PosixProcess, ExitAndOutput) {
  struct Case {
    const char* name;
    ProcessSpec spec;
    ProcessExit expected;
  };
  // A child killed by a signal reports code -1 along with the signal number. In the arguments
  // case, $(id), ; and * arrive as plain text, and the empty string stays an argument of its own,
  // which produces the final "||".
  const std::vector<Case> cases = {
      {"status and both streams", shell("echo out; echo err >&2; exit 3"), {.code = 3, .out = "out\n", .err = "err\n"}},
      {"success", shell("printf done"), {.code = 0, .out = "done"}},
      {"arguments reach the child verbatim, no shell in between",
       shell("printf '%s|' \"$@\"", {"a b", "$(id)", "; rm -rf x", "*", ""}),
       {.code = 0, .out = "a b|$(id)|; rm -rf x|*||"}},
      {"killed by a signal", shell("kill -TERM $$"), {.code = -1, .signal = SIGTERM}},
      {"stdin is empty", shell("cat; echo end"), {.code = 0, .out = "end\n"}},
      {"program found on PATH", ProcessSpec{.program = "sh", .args = {"-c", "echo path"}}, {.code = 0, .out = "path\n"}},
  };
  PosixProcessLauncher launcher;
  for (const auto& c : cases) {
    const auto exit = run_process(launcher, c.spec, kGenerous);
    ASSERT_TRUE(exit.has_value()) << c.name << ": " << exit.error();
    EXPECT_EQ(exit->code, c.expected.code) << c.name;
    EXPECT_EQ(exit->signal, c.expected.signal) << c.name;
    EXPECT_EQ(exit->out, c.expected.out) << c.name;
    EXPECT_EQ(exit->err, c.expected.err) << c.name;
    // success() is expected only for code 0 with no signal.
    EXPECT_EQ(exit->success(), c.expected.code == 0 && c.expected.signal == 0) << c.name;
  }
}

TEST(PosixProcess, MuchOutputOnBothStreamsNeverDeadlocks) {
  // 1 MiB on each stream, interleaved, far beyond a pipe's buffer.
  const std::string script =
      "i=0; line=$(printf '%01023d' 0); while [ $i -lt 1024 ]; do echo \"$line\"; echo \"$line\" >&2; "
      "i=$((i+1)); done";
  PosixProcessLauncher launcher;
  struct Case {
    std::size_t cap;
    std::size_t kept;
    bool truncated;
  };
  // The script writes 1024 lines of 1024 bytes, so 1 MiB to each stream. A 4 MiB cap keeps all of
  // it untruncated. A 1000 cap keeps exactly 1000 bytes per stream and reports truncation, while
  // the child must still exit 0 rather than block or die on writes past the cap.
  for (const Case c : {Case{4u << 20, 1u << 20, false}, Case{1000, 1000, true}}) {
    ProcessSpec spec = shell(script);
    spec.output_cap = c.cap;
    const auto exit = run_process(launcher, spec, kGenerous);
    ASSERT_TRUE(exit.has_value()) << exit.error();
    EXPECT_EQ(exit->code, 0);
    EXPECT_EQ(exit->out.size(), c.kept);
    EXPECT_EQ(exit->err.size(), c.kept);
    EXPECT_EQ(exit->out_truncated, c.truncated);
    EXPECT_EQ(exit->err_truncated, c.truncated);
    // printf '%01023d' pads 0 to 1023 digits, so both streams begin with zeros.
    EXPECT_EQ(exit->out.substr(0, 5), "00000");
  }
}

TEST(PosixProcess, WorkingFolderAndEnvironment) {
  TempHome home;
  const fs::path work = home.root() / "work dir";
  fs::create_directories(work);
  ProcessSpec spec = shell("pwd; echo \"$CALVISK_TEST_VAR\"; echo \"$HOME\"; test -n \"$PATH\" && echo path-kept");
  spec.working_dir = work;
  // Only these two variables are set. PATH must still reach the child, so the given env adds to
  // the inherited one instead of replacing it.
  spec.env = {{"CALVISK_TEST_VAR", "value with spaces"}, {"HOME", "/replaced"}};
  PosixProcessLauncher launcher;
  const auto exit = run_process(launcher, spec, kGenerous);
  ASSERT_TRUE(exit.has_value()) << exit.error();
  // Compared with the canonical path of the folder, whose name contains a space, as the test
  // expects the child to print the resolved folder.
  EXPECT_EQ(exit->out, fs::canonical(work).string() + "\nvalue with spaces\n/replaced\npath-kept\n");
}

TEST(PosixProcess, StartFailuresAreTexts) {
  TempHome home;
  // A missing absolute path, a name not on PATH, a missing working folder and an empty program
  // each fail at start. None of them yields a child exit code.
  const std::vector<ProcessSpec> specs = {
      {.program = (home.root() / "no-such-program").string()},
      {.program = "calvisk-no-such-program-on-path"},
      {.program = "/bin/sh", .args = {"-c", "true"}, .working_dir = home.root() / "missing"},
      {.program = ""},
  };
  PosixProcessLauncher launcher;
  for (const auto& spec : specs) {
    const auto child = launcher.start(spec);
    ASSERT_FALSE(child.has_value()) << spec.program;
    EXPECT_TRUE(child.error().starts_with(kProcessNotStarted)) << child.error();
  }
}

TEST(PosixProcess, TimeoutAndCancelLeaveTheChildRunningUntilStopped) {
  PosixProcessLauncher launcher;
  auto child = launcher.start(shell("sleep 1000"));
  ASSERT_TRUE(child.has_value());
  Process& p = **child;
  // A timed-out or cancelled wait leaves the child alive and result() empty. The cancel callback
  // is polled repeatedly, and here it returns true on its third call.
  EXPECT_EQ(p.wait(1ms), ProcessWait::TimedOut);
  std::atomic<int> polls{0};
  EXPECT_EQ(p.wait(std::nullopt, [&] { return ++polls >= 3; }), ProcessWait::Cancelled);
  EXPECT_FALSE(p.result().has_value());
  EXPECT_FALSE(test::process_gone(p.pid()));
  // stop() kills with SIGKILL and collects the exit, after which a zero-length wait reports Exited
  // at once.
  p.stop();
  const auto result = p.result();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->signal, SIGKILL);
  EXPECT_EQ(p.wait(0ms), ProcessWait::Exited);

  // run_process reports the same two outcomes as the error texts kProcessTimedOut and
  // kProcessCancelled.
  const auto timed_out = run_process(launcher, shell("sleep 1000"), 1ms);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error(), kProcessTimedOut);
  const auto cancelled = run_process(launcher, shell("sleep 1000"), std::nullopt, [] { return true; });
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), kProcessCancelled);
}

// Ways to end a child that started a grandchild; each must take the grandchild too.
TEST(PosixProcess, StoppingEndsTheWholeGroup) {
  struct Case {
    const char* name;
    std::function<void(std::unique_ptr<Process>&)> end;
  };
  const std::vector<Case> cases = {
      {"stop", [](std::unique_ptr<Process>& p) { p->stop(); }},
      {"handle dropped", [](std::unique_ptr<Process>& p) { p.reset(); }},
  };
  PosixProcessLauncher launcher;
  for (const auto& c : cases) {
    TempHome home;
    const fs::path pid_file = home.root() / "grandchild.pid";
    // The trailing wait keeps the child alive until the case ends it, so whether the grandchild
    // dies depends only on how the child was ended.
    auto child = launcher.start(shell("sleep 1000 & echo $! > \"$1\"; wait", {pid_file.string()}));
    ASSERT_TRUE(child.has_value());
    const pid_t child_pid = (*child)->pid();
    const pid_t grandchild = read_pid(pid_file);
    ASSERT_FALSE(test::process_gone(grandchild)) << c.name;
    c.end(*child);
    EXPECT_TRUE(eventually([&] { return test::process_gone(grandchild); })) << c.name;
    // The child itself is checked at once, without eventually, so ending it must already have
    // disposed of it.
    EXPECT_TRUE(test::process_gone(child_pid)) << c.name;
  }
}

TEST(PosixProcess, ExitIsSeenWhileAGrandchildStillHoldsTheOutput) {
  PosixProcessLauncher launcher;
  TempHome home;
  const fs::path pid_file = home.root() / "grandchild.pid";
  auto child = launcher.start(shell("sleep 1000 & echo $! > \"$1\"; echo parent done", {pid_file.string()}));
  ASSERT_TRUE(child.has_value());
  // The grandchild inherited the output pipes and keeps them open, yet the wait still reports
  // Exited, and out holds only the child's own line.
  ASSERT_EQ((*child)->wait(kGenerous), ProcessWait::Exited);
  EXPECT_EQ((*child)->result()->out, "parent done\n");
  const pid_t grandchild = read_pid(pid_file);
  // Drops the Process held in the expected; the grandchild is still in the child's group and must
  // be killed by the drop.
  child->reset();
  EXPECT_TRUE(eventually([&] { return test::process_gone(grandchild); }));
}

// A descendant that left the group (setsid) is out of stop()'s reach and keeps the output pipes open for
// as long as it lives. However the child ends, the handle lets go of the pipes after the grace and is done
// while that descendant still runs.
TEST(PosixProcess, ADescendantThatLeftTheGroupDelaysNoEnd) {
  struct Case {
    const char* name;
    // The setsid descendant is started first in each case, and this text follows it on the same
    // command line.
    const char* rest;  // what the child does after starting the descendant
    std::function<void(std::unique_ptr<Process>&)> end;
  };
  const std::vector<Case> cases = {
      {"exits by itself", "echo parent done",
       [](std::unique_ptr<Process>& p) {
         ASSERT_EQ(p->wait(kGenerous), ProcessWait::Exited);
         EXPECT_EQ(p->result()->out, "parent done\n");
         p.reset();
       }},
      {"timed out", "exec sleep 1000",
       [](std::unique_ptr<Process>& p) {
         ASSERT_EQ(p->wait(1ms), ProcessWait::TimedOut);
         p->stop();
         p.reset();
       }},
      {"cancelled", "exec sleep 1000",
       [](std::unique_ptr<Process>& p) {
         ASSERT_EQ(p->wait(std::nullopt, [] { return true; }), ProcessWait::Cancelled);
         p->stop();
         EXPECT_EQ(p->result()->signal, SIGKILL);
         p.reset();
       }},
      {"dropped while running", "exec sleep 1000", [](std::unique_ptr<Process>& p) { p.reset(); }},
  };
  PosixProcessLauncher launcher;
  for (const auto& c : cases) {
    TempHome home;
    const fs::path pid_file = home.root() / "escaped.pid";
    // The descendant names itself once it has left, so that no end below can catch it still in the group.
    auto child = launcher.start(shell(
        std::string("setsid sh -c 'echo $$ > \"$1\"; exec sleep 1000' sh \"$1\" & ") + c.rest, {pid_file.string()}));
    ASSERT_TRUE(child.has_value()) << c.name;
    const pid_t escaped = read_pid(pid_file);
    ASSERT_GT(escaped, 0) << c.name;
    // Runs the end on another thread, so a handle that waits for the escaped descendant shows up
    // as a kGraceAndRoom timeout instead of hanging the test.
    auto ended = std::async(std::launch::async, [&] { c.end(*child); });
    const bool in_time = ended.wait_for(kGraceAndRoom) == std::future_status::ready;
    // Sampled before the kill below, to show that the descendant was out of the end's reach.
    const bool escaped_alive = !test::process_gone(escaped);
    ::kill(escaped, SIGKILL);  // frees a broken build's handle too
    // Waited for in every case, because the lambda holds child and c by reference.
    ended.wait();
    EXPECT_TRUE(in_time) << c.name << ": the end waited for the descendant";
    EXPECT_TRUE(escaped_alive) << c.name << ": the descendant did not outlive the end";
  }
}

// However long what the child left behind holds the pipes, a dropped handle reads them for the grace,
// neither less nor much more.
TEST(PosixProcess, ADroppedHandleReadsHeldPipesForTheGraceAlone) {
  PosixProcessLauncher launcher;
  TempHome home;
  const fs::path pid_file = home.root() / "escaped.pid";
  auto child = launcher.start(
      shell("setsid sh -c 'echo $$ > \"$1\"; exec sleep 1000' sh \"$1\" & echo parent done", {pid_file.string()}));
  ASSERT_TRUE(child.has_value());
  const pid_t escaped = read_pid(pid_file);
  ASSERT_GT(escaped, 0);
  // The child has exited, so any time the drop takes beyond this point comes from reading pipes
  // the descendant holds open.
  ASSERT_EQ((*child)->wait(kGenerous), ProcessWait::Exited);
  const auto start = std::chrono::steady_clock::now();
  auto ended = std::async(std::launch::async, [&] { child->reset(); });
  const bool in_time = ended.wait_for(kGraceAndRoom) == std::future_status::ready;
  ::kill(escaped, SIGKILL);  // frees a broken build's handle too
  ended.wait();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(in_time) << "the drop took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                       << " ms";
  // Together with in_time, this bounds the drop from below by kProcessOutputGrace and from above
  // by kGraceAndRoom.
  EXPECT_GE(took, kProcessOutputGrace) << "the held pipes were let go before the grace";
}

TEST(PosixProcess, DetachedChildRunsOn) {
  PosixProcessLauncher launcher;
  TempHome home;
  const fs::path pid_file = home.root() / "child.pid";
  pid_t pid = 0;
  {
    // exec replaces the shell with sleep, so the pid in the file and the handle's pid are the same
    // process.
    auto child = launcher.start(shell("echo $$ > \"$1\"; exec sleep 1000", {pid_file.string()}));
    ASSERT_TRUE(child.has_value());
    pid = (*child)->pid();
    EXPECT_EQ(read_pid(pid_file), pid);
    (*child)->detach();
  }
  // Dropping a detached handle leaves the child running. The negative pid sends the kill to the
  // process group whose id is pid.
  EXPECT_FALSE(test::process_gone(pid));
  ::kill(-pid, SIGKILL);
  // The drain thread still reaps it, so no zombie is left behind.
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }));
}

// Nobody waits for a detached child, so its output is read for as long as it writes: a write after the
// grace that a dropped handle gives still finds the pipe open.
TEST(PosixProcess, ADetachedChildWritesLongAfterItWasLetGo) {
  PosixProcessLauncher launcher;
  TempHome home;
  const fs::path done = home.root() / "done";
  {
    // The writes to both streams come a second after the handle is gone. The marker file is
    // written only if the child survived those writes.
    auto child = launcher.start(shell("sleep 1; echo late; echo late >&2; echo written > \"$1\"", {done.string()}));
    ASSERT_TRUE(child.has_value());
    (*child)->detach();
  }
  EXPECT_TRUE(eventually([&] {
    std::ifstream in(done);
    std::string word;
    return static_cast<bool>(in >> word) && word == "written";
  })) << "the child died writing to its output";
}

TEST(FakeProcessLauncher, ScriptsAndRecords) {
  FakeProcessLauncher fake;
  // Scripts are consumed one per start, in order. The fourth start has nothing scripted and still
  // succeeds.
  fake.script({.exit = {.code = 2, .err = "bad"}});
  fake.script({.runs_until_stopped = true});
  fake.script({.start_error = "cannot start x"});
  const auto first = run_process(fake, {.program = "a", .args = {"1"}}, 10ms);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->code, 2);
  EXPECT_EQ(first->err, "bad");
  // The run-until-stopped child times out at 10 ms. run_process then stops it, which is the single
  // stop counted at the end.
  EXPECT_EQ(run_process(fake, {.program = "b"}, 10ms).error(), kProcessTimedOut);
  EXPECT_EQ(run_process(fake, {.program = "c"}, 10ms).error(), "cannot start x");
  EXPECT_TRUE(run_process(fake, {.program = "d"}, 10ms).has_value());
  const auto started = fake.started();
  // Every start is recorded, the failed one included, so four entries are expected.
  ASSERT_EQ(started.size(), 4u);
  EXPECT_EQ(started[0].args, std::vector<std::string>{"1"});
  EXPECT_EQ(started[3].program, "d");
  EXPECT_EQ(fake.stops(), 1);
}

}  // namespace
}  // namespace calvisk
