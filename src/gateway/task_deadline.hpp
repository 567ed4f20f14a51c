#pragma once
// A deadline on a Clock, added to the task's stop condition while it is in scope: every wait of the task
// (an HTTP send, a body read) ends within one poll once the clock reaches it. passed() tells a stop by
// the deadline apart from one by the session or the caller.
#include <atomic>
#include <memory>

#include "core/task_context.hpp"
#include "session/session_clock.hpp"

namespace calvisk {

class TaskDeadline {
 public:
  TaskDeadline(TaskContext& ctx, const Clock& clock, MonoTime at)
      : passed_(std::make_shared<std::atomic<bool>>(false)),
        scope_(ctx.push_stop([&clock, at, passed = passed_] {
          if (clock.monotonic_now() < at) return false;
          passed->store(true);
          return true;
        })) {}

  bool passed() const { return passed_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> passed_;
  TaskContext::StopScope scope_;
};

}  // namespace calvisk
