// Children that never run: each start takes the next scripted behaviour (exit at once with a given result,
// run until stopped, or fail to start) and every spec, stop and detach is recorded.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/process.hpp"

namespace calvisk {

struct FakeChild {
  std::optional<std::string> start_error;
  ProcessExit exit;                 // answered once it exits (code 0 and no output by default)
  bool runs_until_stopped = false;  // waits time out or cancel; stop() ends it with SIGKILL
};

class FakeProcessLauncher final : public ProcessLauncher {
 public:
  FakeProcessLauncher();

  std::expected<std::unique_ptr<Process>, std::string> start(const ProcessSpec& spec) override;

  // Queues the behaviour of the next start; unscripted starts exit at once with code 0.
  void script(FakeChild child);

  std::vector<ProcessSpec> started() const;
  int stops() const;
  int detaches() const;

  struct Log;

 private:
  std::shared_ptr<Log> log_;
};

}  // namespace calvisk
