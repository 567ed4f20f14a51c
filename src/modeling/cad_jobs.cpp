/*
 * Coordinates a cancel with the analysis that runs the normalizer, through one mutex and condition
 * variable per job, and keeps jobs by id in a guarded map. The analysis brackets its child with
 * begin_process and end_process. cancel raises the flag and waits for process_running_ to fall.
 * take removes the entry, so each registered job is handed to at most one cancel.
 */
#include "modeling/cad_jobs.hpp"

#include "modeling/name_text.hpp"

namespace calvisk {

void CadJob::cancel(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  cancel_requested_ = true;
  // The predicate is checked first, so with no process running, or with a bound of 0, this returns
  // without waiting.
  cv_.wait_for(lock, bound, [&] { return !process_running_; });
}

bool CadJob::cancel_requested() const {
  std::lock_guard lock(mutex_);
  return cancel_requested_;
}

bool CadJob::begin_process() {
  std::lock_guard lock(mutex_);
  // Flag and running state change under one lock, so either cancel sees a running process and
  // waits, or this call sees the cancel and nothing starts.
  if (cancel_requested_) return false;
  process_running_ = true;
  return true;
}

void CadJob::end_process() {
  {
    std::lock_guard lock(mutex_);
    process_running_ = false;
  }
  cv_.notify_all();
}

std::expected<void, std::string> CadJobRegistry::reserve(const std::string& id, const std::shared_ptr<CadJob>& job) {
  auto added = jobs_.with([&](std::map<std::string, std::shared_ptr<CadJob>>& jobs) {
    return jobs.try_emplace(id, job).second;
  });
  // No value from `with` means the map is unusable; an id that is already held gives false
  // instead.
  if (!added) return std::unexpected(std::string(kCadJobsUnavailable));
  if (!*added) return std::unexpected(std::string(kCadJobIdInUse));
  return {};
}

void CadJobRegistry::release(const std::string& id, const std::shared_ptr<CadJob>& job) {
  (void)jobs_.with([&](std::map<std::string, std::shared_ptr<CadJob>>& jobs) {
    // A cancel may have taken it, and a new job may hold the id since.
    if (auto it = jobs.find(id); it != jobs.end() && it->second == job) jobs.erase(it);
  });
}

std::expected<std::shared_ptr<CadJob>, std::string> CadJobRegistry::take(const std::string& id) {
  auto taken = jobs_.with([&](std::map<std::string, std::shared_ptr<CadJob>>& jobs) -> std::shared_ptr<CadJob> {
    auto node = jobs.extract(id);
    return node ? std::move(node.mapped()) : nullptr;
  });
  // An unusable map is an error; a missing id gives a null job, which cancel_cad_job answers with
  // false.
  if (!taken) return std::unexpected(std::string(kCadJobsUnavailable));
  return std::move(*taken);
}

std::expected<bool, std::string> cancel_cad_job(CadJobRegistry& registry, std::string_view job_id,
                                                std::chrono::milliseconds wait) {
  auto job = registry.take(trimmed(job_id));
  if (!job) return std::unexpected(std::move(job.error()));
  if (!*job) return false;
  (*job)->cancel(wait);
  return true;
}

}  // namespace calvisk
