// Other programs run as children without a console window: started from an argument vector (never through
// a shell) in a group of their own, their output captured, stopped with everything they started.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancel.hpp"

namespace calvisk {

inline constexpr std::string_view kProcessTimedOut = "the program did not finish in time";
inline constexpr std::string_view kProcessCancelled = "the program was stopped";

// How long a dropped handle goes on reading the output of a child that has ended or been killed. Whatever
// the child started outside its group may hold the pipes open for ever; after this they are closed.
inline constexpr std::chrono::milliseconds kProcessOutputGrace{250};

struct ProcessSpec {
  std::string program;            // a path, or a name looked up on PATH
  std::vector<std::string> args;  // the arguments after the program name
  std::optional<std::filesystem::path> working_dir;
  std::vector<std::pair<std::string, std::string>> env;  // set on top of our own environment
  std::size_t output_cap = std::size_t{1} << 20;        // per stream; the rest is read and dropped
};

struct ProcessExit {
  int code = -1;   // the exit status, -1 when a signal ended it
  int signal = 0;  // the signal that ended it, or 0
  std::string out;
  std::string err;
  bool out_truncated = false;
  bool err_truncated = false;

  bool success() const { return signal == 0 && code == 0; }
};

enum class ProcessWait { Exited, TimedOut, Cancelled };

// A started child. Dropping the handle stops the child and its group unless detach() was called, and
// returns once the child is reaped and its output read to its end or for kProcessOutputGrace, whichever
// comes first.
class Process {
 public:
  virtual ~Process() = default;

  virtual int pid() const = 0;
  // Waits for the child to exit, at most `timeout` (none: no limit), polling cancel at least every 100 ms.
  // A timeout or a cancel leaves the child running.
  virtual ProcessWait wait(std::optional<std::chrono::milliseconds> timeout, const CancelCheck& cancel = {}) = 0;
  // The exit and the output captured up to it, once the child has exited.
  virtual std::optional<ProcessExit> result() const = 0;
  // Kills the child's whole group and reaps the child.
  virtual void stop() = 0;
  // Lets the child run on after the handle is gone; its output is still drained, to its end, so that
  // neither the child nor anything it started ever blocks on a full pipe or dies writing to a closed one.
  virtual void detach() = 0;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  virtual std::expected<std::unique_ptr<Process>, std::string> start(const ProcessSpec& spec) = 0;
};

// Starts a child and waits for it; on a timeout or a cancel the child and its group are stopped and the
// answer is kProcessTimedOut or kProcessCancelled.
std::expected<ProcessExit, std::string> run_process(ProcessLauncher& launcher, const ProcessSpec& spec,
                                                    std::optional<std::chrono::milliseconds> timeout,
                                                    const CancelCheck& cancel = {});

}  // namespace calvisk
