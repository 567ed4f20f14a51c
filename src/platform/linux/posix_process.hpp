// Children on Linux: posix_spawn into a new process group, stdin from /dev/null, stdout and stderr drained
// by one thread per child (poll on both pipes and a pidfd, so that a child filling both never deadlocks).
#pragma once

#include <string_view>

#include "platform/process.hpp"

namespace calvisk {

inline constexpr std::string_view kProcessNotStarted = "cannot start ";

class PosixProcessLauncher final : public ProcessLauncher {
 public:
  std::expected<std::unique_ptr<Process>, std::string> start(const ProcessSpec& spec) override;
};

}  // namespace calvisk
