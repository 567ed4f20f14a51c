/*
 * Stands in for launching child processes: each start records its spec and takes the next scripted
 * FakeChild from a queue, or a default one that exits at once, then hands back a FakeProcess that
 * never runs anything. The launcher and every process it made share one Log through a shared_ptr,
 * so stop and detach counts still land after the launcher is gone.
 */
#include "platform/fake/fake_process.hpp"

#include <csignal>

namespace calvisk {

struct FakeProcessLauncher::Log {
  std::mutex mutex;
  std::deque<FakeChild> script;
  std::vector<ProcessSpec> started;
  int stops = 0;
  int detaches = 0;
  // Pids count up from here, one per successful start; a start that fails uses none, though its
  // spec is still recorded.
  int next_pid = 40000;
};

namespace {

class FakeProcess final : public Process {
 public:
  FakeProcess(std::shared_ptr<FakeProcessLauncher::Log> log, FakeChild child, int pid)
      : log_(std::move(log)), child_(std::move(child)), pid_(pid) {
    // A child that is not set to run until stopped has already exited from the moment it is made.
    if (!child_.runs_until_stopped) exited_ = child_.exit;
  }

  int pid() const override { return pid_; }

  ProcessWait wait(std::optional<std::chrono::milliseconds>, const CancelCheck& cancel) override {
    std::lock_guard lock(mutex_);
    if (exited_) return ProcessWait::Exited;
    // Returns at once whatever the timeout: Cancelled only when a cancel check is given and says
    // yes, otherwise TimedOut.
    return cancel && cancel() ? ProcessWait::Cancelled : ProcessWait::TimedOut;
  }

  std::optional<ProcessExit> result() const override {
    std::lock_guard lock(mutex_);
    return exited_;
  }

  // Every call is counted, even on a child that has already exited; only a running child gets the
  // SIGKILL exit, so an earlier result is kept.
  void stop() override {
    {
      std::lock_guard lock(log_->mutex);
      ++log_->stops;
    }
    std::lock_guard lock(mutex_);
    if (!exited_) exited_ = ProcessExit{.code = -1, .signal = SIGKILL};
  }

  void detach() override {
    std::lock_guard lock(log_->mutex);
    ++log_->detaches;
  }

 private:
  std::shared_ptr<FakeProcessLauncher::Log> log_;
  FakeChild child_;
  int pid_;
  mutable std::mutex mutex_;
  std::optional<ProcessExit> exited_;
};

}  // namespace

FakeProcessLauncher::FakeProcessLauncher() : log_(std::make_shared<Log>()) {}

std::expected<std::unique_ptr<Process>, std::string> FakeProcessLauncher::start(const ProcessSpec& spec) {
  std::lock_guard lock(log_->mutex);
  log_->started.push_back(spec);
  FakeChild child;
  if (!log_->script.empty()) {
    child = std::move(log_->script.front());
    log_->script.pop_front();
  }
  if (child.start_error) return std::unexpected(*child.start_error);
  return std::make_unique<FakeProcess>(log_, std::move(child), log_->next_pid++);
}

void FakeProcessLauncher::script(FakeChild child) {
  std::lock_guard lock(log_->mutex);
  log_->script.push_back(std::move(child));
}

std::vector<ProcessSpec> FakeProcessLauncher::started() const {
  std::lock_guard lock(log_->mutex);
  return log_->started;
}

int FakeProcessLauncher::stops() const {
  std::lock_guard lock(log_->mutex);
  return log_->stops;
}

int FakeProcessLauncher::detaches() const {
  std::lock_guard lock(log_->mutex);
  return log_->detaches;
}

}  // namespace calvisk
