// Children on Linux: vfork and exec into a new process group, stdin from /dev/null, stdout and stderr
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

// Starts the program with every signal at its default and unblocked, the soft limit on open files the
// client was given (see open_files_limit.hpp), and no descriptor of ours but 0-2 and those in `fds`: what
// the client's libraries open without close-on-exec stays with the client. Returns once the program runs:
// its pid, or the errno of the step that failed, the exec's included; a child that failed is reaped.
// A name is looked up on PATH as execvp does (an empty entry is the working folder), with one exception:
// a file found that the system cannot run (no #! line, no known format) is the error ENOEXEC, never handed
// to /bin/sh as execvp would. The client starts only programs it knows, and the installer's package
// comes from outside.
// The cost does not grow with the client's memory: the child shares it until its exec instead of copying it.
std::expected<int, int> start_child(const ChildPlan& plan);

class PosixProcessLauncher final : public ProcessLauncher {
 public:
  std::expected<std::unique_ptr<Process>, std::string> start(const ProcessSpec& spec) override;
};

}  // namespace calvisk
