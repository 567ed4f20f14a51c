#pragma once
// The running CAD analyses by job id, through which a cancel reaches the normalizer. An entry holds
// the job, never a process id: the analysis that owns the child stops it, so a cancel that comes late
// can never signal a process that has already been reaped (or a stranger that reused its id).
#include <chrono>
#include <condition_variable>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/guarded.hpp"

namespace calvisk {

inline constexpr std::string_view kCadJobsUnavailable = "CAD任务状态不可用";
inline constexpr std::string_view kCadJobIdInUse = "CAD_JOB_ID_IN_USE: 该分析任务ID仍在运行";

// One analysis as a cancel sees it.
class CadJob {
 public:
  // Asks the analysis to stop; waits until the normalizer it runs (if any) is dead, at most `bound`.
  void cancel(std::chrono::milliseconds bound);
  bool cancel_requested() const;

  // The analysis is about to start its normalizer; false when a cancel came first (start nothing).
  bool begin_process();
  // Its normalizer has ended or been stopped (or never started).
  void end_process();

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool cancel_requested_ = false;
  bool process_running_ = false;
};

class CadJobRegistry {
 public:
  // Registers `job` under `id`; kCadJobIdInUse when a job runs under it.
  std::expected<void, std::string> reserve(const std::string& id, const std::shared_ptr<CadJob>& job);
  // Removes the entry when it still holds `job`; skipped when the lock is broken.
  void release(const std::string& id, const std::shared_ptr<CadJob>& job);
  // Removes and gives the job under `id`; null when there is none.
  std::expected<std::shared_ptr<CadJob>, std::string> take(const std::string& id);

  void break_for_test() { jobs_.break_for_test(); }

 private:
  Guarded<std::map<std::string, std::shared_ptr<CadJob>>> jobs_;
};

// Asks the analysis registered under `job_id` (white space removed at both ends) to stop: true when one
// was registered, false when none was. The analysis's own task then stops its normalizer and the
// normalizer's process group at its next check; the call waits at most `wait` to see that done, and by
// default not at all, so that the command answers at once and never holds the window for a child.
std::expected<bool, std::string> cancel_cad_job(CadJobRegistry& registry, std::string_view job_id,
                                                std::chrono::milliseconds wait = std::chrono::milliseconds{0});

}  // namespace calvisk
