#pragma once
// The file-operation trace: what a process did to the files under a folder, call by call, and a way to
// make a chosen call fail (or the process die) at exactly that step. fsync and ordering cannot be seen
// from a file's content; this is how tests see them.
//
// A preloaded library (file_trace_preload.c) records, per path, the open flags, writes, fsync and
// fdatasync, close, rename, link and unlink calls. It runs in a child process: the test names a
// scenario (a plain function registered at namespace scope) and FileTrace re-executes the test
// program with the library preloaded to run just that scenario.
//
//   // At namespace scope in the test file:
//   const test::TracedScenario kSave("settings.save", [](const fs::path& root, const test::Args& args) {
//     return write_file_atomic(root / args.at(0), args.at(1)) ? 0 : 1;
//   });
//
//   TEST(Settings, SaveIsDurable) {
//     test::FileTrace trace;                                  // a fresh folder: trace.root()
//     trace.fail(test::FileOp::Sync, "*/settings.json", EIO); // optional: the first fsync of it fails
//     trace.kill_at(test::FileOp::Rename, "*/settings.json"); // optional: die just before the rename
//     test::TracedExit exit = trace.run(kSave, {"settings.json", "{}"});
//     EXPECT_EQ(exit.exit_code, 0) << exit.output;
//     auto events = trace.events();                           // every call on a path under root()
//     EXPECT_TRUE(test::in_order(events, {...}));
//   }
//
// The scenario's work before it returns is traced; what the child does before the scenario starts is
// not. Its standard output and error end up in TracedExit::output. `start` runs a scenario without
// waiting (kill it at a moment of the test's choosing); `run_program` traces any program from its
// first call.
//
// Patterns are fnmatch patterns matched against the absolute path (for rename and link, against either
// name); `*` also crosses "/". Temporaries made by mkstemp and its kin are recorded as exclusive opens
// (they cannot be made to fail). Writes through a stdio FILE buffer happen inside libc and are not seen.
// Under the sanitizer build the children run with the sanitizer's library-order check off, which the
// preloaded library would otherwise trip.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace calvisk::test {

enum class FileOp { Open, Write, Sync, DataSync, Close, Rename, Link, Unlink };

std::string_view to_string(FileOp op);

struct FileEvent {
  pid_t pid = 0;
  FileOp op = FileOp::Open;
  std::string path;         // absolute; for Write, Sync, DataSync and Close the path the descriptor was opened with
  std::string to;           // Rename and Link: the new name
  int flags = 0;            // Open: the open flags (O_CREAT, O_EXCL, O_DIRECTORY...)
  std::uint64_t bytes = 0;  // Write: the bytes the call was asked to write
  long result = 0;          // the call's return value (-1 on failure)
  int error = 0;            // errno of a failed call
  bool injected = false;    // an armed rule made it fail, or killed the process here (then result is -1,
                            // error 0, and the call never ran)

  bool failed() const { return result < 0; }
  bool killed() const { return injected && error == 0; }
  // "rename /a/.x.tmp -> /a/x", "open /a/x O_WRONLY|O_CREAT|O_EXCL = 3", "fsync /a = -1 EIO (injected)"
  std::string describe() const;
};

using Args = std::vector<std::string>;
using ScenarioFn = std::function<int(const std::filesystem::path& root, const Args& args)>;

// A function the trace can run in a child. Define one at namespace scope (its name must be unique in
// the test program); its return value becomes the child's exit code.
class TracedScenario {
 public:
  TracedScenario(std::string name, ScenarioFn fn);
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// How a traced child ended.
struct TracedExit {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;      // the signal that ended it, if any
  std::string output;  // its standard output and error
};

// A traced child that runs on its own until waited for.
class TracedChild {
 public:
  TracedChild(TracedChild&& other) noexcept;
  TracedChild& operator=(TracedChild&&) = delete;
  ~TracedChild();  // kills and reaps a child that was never waited for

  pid_t pid() const { return pid_; }
  void kill(int signal = 9);
  TracedExit wait();

 private:
  friend class FileTrace;
  TracedChild(pid_t pid, std::filesystem::path output) : pid_(pid), output_(std::move(output)) {}
  pid_t pid_ = -1;
  std::filesystem::path output_;
};

class FileTrace {
 public:
  FileTrace();   // a fresh private folder (root()) and an empty trace
  ~FileTrace();  // removes the folder
  FileTrace(const FileTrace&) = delete;
  FileTrace& operator=(const FileTrace&) = delete;

  // The folder whose paths are traced; scenarios get it as their first argument.
  const std::filesystem::path& root() const { return root_; }

  // Arms a rule for the children started afterwards: the nth call of `op` on a matching path (counted
  // per child; 0: every such call) fails with `error` (ENOSPC, EIO, EROFS...) without taking effect.
  // A failing Close still releases the descriptor, as on Linux.
  void fail(FileOp op, std::string pattern, int error, int nth = 1);
  // As fail, but the process is killed with SIGKILL just before that call, as a crash there would.
  void kill_at(FileOp op, std::string pattern, int nth = 1);
  void clear_rules();

  TracedExit run(const TracedScenario& scenario, Args args = {});
  TracedChild start(const TracedScenario& scenario, Args args = {});
  // Any program (argv[0] is looked up in PATH), traced from its first call.
  TracedExit run_program(const std::vector<std::string>& argv);

  // Every call recorded so far under root(), by every child, in the order they happened.
  std::vector<FileEvent> events() const;
  // Forgets what was recorded.
  void clear_events();

 private:
  TracedChild spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env);

  std::filesystem::path folder_;  // holds root/, the log and the children's output
  std::filesystem::path root_;
  std::filesystem::path log_;
  std::string rules_;
  int children_ = 0;
};

// Events whose path (or new name) is `path`.
std::vector<FileEvent> events_on(const std::vector<FileEvent>& events, const std::filesystem::path& path);

// One step of an expected order: an operation on a path (or, for Rename and Link, to a new name)
// matching an fnmatch pattern, and that succeeded unless `failed` says otherwise.
struct Step {
  FileOp op;
  std::string pattern;
  bool to = false;  // match the new name of a Rename or Link instead of the path
};

// The position of the first event at or after `from` that matches the step; nullopt when none does.
std::optional<std::size_t> find_step(const std::vector<FileEvent>& events, const Step& step, std::size_t from = 0);

// True when the steps occur in this order (other calls may come between them).
bool in_order(const std::vector<FileEvent>& events, const std::vector<Step>& steps);

// All events, one a line, for failure messages.
std::string describe(const std::vector<FileEvent>& events);

}  // namespace calvisk::test
