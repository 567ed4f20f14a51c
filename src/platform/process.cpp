/*
 * Starts a child, waits for it, and on a timeout or a cancel stops its group and returns the
 * matching fixed text instead of an exit.
 */
#include "platform/process.hpp"

namespace calvisk {

std::expected<ProcessExit, std::string> run_process(ProcessLauncher& launcher, const ProcessSpec& spec,
                                                    std::optional<std::chrono::milliseconds> timeout,
                                                    const CancelCheck& cancel) {
  auto child = launcher.start(spec);
  if (!child) return std::unexpected(child.error());
  const ProcessWait outcome = (*child)->wait(timeout, cancel);
  if (outcome != ProcessWait::Exited) {
    (*child)->stop();
    return std::unexpected(std::string(outcome == ProcessWait::TimedOut ? kProcessTimedOut : kProcessCancelled));
  }
  // Exited means the child has ended, so result() holds a value here.
  return *(*child)->result();
}

}  // namespace calvisk
