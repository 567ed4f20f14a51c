// Children on Linux: fork and exec into a new process group, stdin from /dev/null, stdout and stderr
// drained by one thread per child (poll on both pipes and a pidfd, so that a child filling both never
// deadlocks).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.hpp"

namespace calvisk {

inline constexpr std::string_view kProcessNotStarted = "cannot start ";

// How a program is started; every program the client starts goes through start_child.
struct ChildPlan {
  std::string program;            // a path, or a name looked up on our PATH
  std::vector<std::string> argv;  // argv[0] first
  std::vector<std::string> env;   // "NAME=value"
  bool null_stdin = false;        // stdin from /dev/null
  // dup2(from, to) in order; from == to keeps `from` open across the exec (it is close-on-exec with us).
  std::vector<std::pair<int, int>> fds;
  std::optional<std::filesystem::path> working_dir;
  bool new_session = false;  // a session of its own; otherwise a process group of its own
};

// Starts the program with every signal at its default and unblocked, and the soft limit on open files the
// client was given (see open_files_limit.hpp). Returns once the program runs: its pid, or the errno of the
// step that failed, the exec's included; a child that failed is reaped.
std::expected<int, int> start_child(const ChildPlan& plan);

class PosixProcessLauncher final : public ProcessLauncher {
 public:
  std::expected<std::unique_ptr<Process>, std::string> start(const ProcessSpec& spec) override;
};

}  // namespace calvisk
