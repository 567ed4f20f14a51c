#pragma once
// What the modeling commands keep between calls, one value for the whole process: the approved drawing
// and GLB paths, the running CAD analyses, the export and recording sessions; and how they reach the
// outside: the normalizer's search, the launcher that starts it, the limits.
#include <chrono>
#include <memory>

#include "modeling/approved_paths.hpp"
#include "modeling/cad_jobs.hpp"
#include "modeling/cad_sidecar.hpp"
#include "modeling/drawing_locks.hpp"
#include "modeling/model_export.hpp"
#include "modeling/roam_recording.hpp"
#include "session/session_clock.hpp"

namespace calvisk {

class ProcessLauncher;

struct ModelingLimits {
  std::chrono::milliseconds cad_time_limit{120'000};  // a normalizer still running after this is stopped
  std::chrono::milliseconds chat_connect_timeout{30'000};
  std::chrono::milliseconds chat_total_timeout{600'000};  // from sending until the whole reply is in
  std::chrono::milliseconds export_idle_limit = kExportIdleLimit;  // an export untouched this long expires
  std::uint64_t export_total_limit = kExportTotalLimit;
};

struct ModelingConfig {
  CadSidecarSearch sidecar;
  ProcessLauncher* launcher = nullptr;  // must outlive the state
  ModelingLimits limits;
  const Clock* clock = &system_clocks();
};

class ModelingState {
 public:
  explicit ModelingState(ModelingConfig config)
      : config(std::move(config)),
        exports(*this->config.clock, this->config.limits.export_idle_limit, this->config.limits.export_total_limit) {}
  ModelingState(const ModelingState&) = delete;
  ModelingState& operator=(const ModelingState&) = delete;

  const ModelingConfig config;
  ApprovedPaths cad_paths{kCadSelectionUnavailable};
  ApprovedPaths glb_paths{kGlbPathsUnavailable};
  CadJobRegistry cad_jobs;
  DrawingLocks drawing_locks;
  ModelExportTable exports;
  RoamRecordingTable recordings;
};

}  // namespace calvisk
