#pragma once
// Stage timing of an image command. The command installs a GenerationTimingContext on its task (a
// TaskContext local, so it goes wherever the task's work goes and nowhere else); code running in that
// task opens named stages and records named marks. Each stage start, stage end and mark is one line of
// the timing log; the start of six stages is also announced to the pages as "image-generation-progress".
// Without a context (any other command) every call here records and sends nothing.
//
// A timer is owned by the code that opened its stage. Finishing it records "completed" or "failed"
// once; a timer dropped unfinished (an error path, a cancelled or timed-out task) records
// "interrupted". Timing never changes a generation's outcome: its failures are one line on standard
// error.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/task_context.hpp"
#include "session/session_clock.hpp"

namespace calvisk {

inline constexpr std::string_view kStageTotal = "total";
inline constexpr std::string_view kStageModelResponse = "model_response";
inline constexpr std::string_view kStageResponseReceive = "response_receive";
inline constexpr std::string_view kStageImageDownload = "image_download";
inline constexpr std::string_view kStageDownloadRetryWait = "download_retry_wait";
inline constexpr std::string_view kStageBase64Decode = "base64_decode";
inline constexpr std::string_view kStageFileSave = "file_save";
inline constexpr std::string_view kStageImageSource = "image_source";

inline constexpr std::string_view kMarkCommandEnter = "command_enter";
inline constexpr std::string_view kMarkCredentialsReady = "credentials_ready";
inline constexpr std::string_view kMarkParametersReady = "parameters_ready";
inline constexpr std::string_view kMarkRequestDispatch = "request_dispatch";
inline constexpr std::string_view kMarkResponseReady = "response_ready";
inline constexpr std::string_view kMarkCommandComplete = "command_complete";

inline constexpr std::string_view kOutcomeStarted = "started";
inline constexpr std::string_view kOutcomeCompleted = "completed";
inline constexpr std::string_view kOutcomeFailed = "failed";
inline constexpr std::string_view kOutcomeInterrupted = "interrupted";

// Hands one progress payload {progressId, stage} to every window; never blocks.
using ProgressSender = std::function<void(const nlohmann::json& payload)>;

struct GenerationTimingContext {
  std::string generation_id;  // "<unix ms>-<pid>-<sequence>"
  std::string mode;           // the request's model, or "unknown"
  std::filesystem::path folder;
  std::string progress_id;  // at most 128 characters; empty: no progress events
  ProgressSender progress;  // empty: no progress events (the application handle is not set)
  const Clock* clock = &system_clocks();  // elapsed times and timestamps
};

// The process-wide sequence of generation ids and stage ids: the value it held, then one more.
std::uint64_t next_timing_sequence();

// "<unix ms>-<pid>-<next sequence value>".
std::string make_generation_id(WallTime now);

// Installs the context on the task for as long as this value lives (scopes nest).
class TimingContextScope {
 public:
  TimingContextScope(TaskContext& task, GenerationTimingContext context);
  TimingContextScope(const TimingContextScope&) = delete;
  TimingContextScope& operator=(const TimingContextScope&) = delete;
  ~TimingContextScope();

 private:
  TaskContext& task_;
  std::shared_ptr<const GenerationTimingContext> previous_;
};

// The calling task's context; none outside a task or an image command.
std::shared_ptr<const GenerationTimingContext> current_timing_context();

class GenerationStageTimer {
 public:
  GenerationStageTimer(GenerationStageTimer&& other) noexcept;
  GenerationStageTimer& operator=(GenerationStageTimer&&) = delete;
  GenerationStageTimer(const GenerationStageTimer&) = delete;
  ~GenerationStageTimer();  // "interrupted" when still unfinished

  const std::string& stage() const { return stage_; }
  std::uint64_t stage_id() const { return stage_id_; }
  bool finished() const { return finished_; }
  void set_bytes(std::uint64_t bytes) { bytes_ = bytes; }

  // Records the outcome ("completed" or "failed") with its details, once; later calls record nothing.
  void finish(std::string_view outcome, nlohmann::json details = nlohmann::json::object());

 private:
  friend GenerationStageTimer start_generation_stage(std::string_view stage);
  friend void record_generation_stage(const GenerationStageTimer&, std::string_view, nlohmann::json);
  GenerationStageTimer(std::shared_ptr<const GenerationTimingContext> context, std::string stage);

  std::optional<std::uint64_t> bytes_;
  std::shared_ptr<const GenerationTimingContext> context_;
  MonoTime start_{};
  std::string stage_;
  std::uint64_t stage_id_ = 0;
  bool finished_ = false;
};

// Opens a stage under the task's context (if any): draws its stage id, records "started" and sends the
// progress event where the stage has one.
GenerationStageTimer start_generation_stage(std::string_view stage);

// One stage line for the timer's stage (and the progress event for a start); nothing without a context.
void record_generation_stage(const GenerationStageTimer& timer, std::string_view outcome, nlohmann::json details);

// One mark line; nothing without a context.
void record_timing_mark(std::string_view mark);

// The label the log gives a stage ("总耗时" for a name it does not know).
std::string_view stage_label(std::string_view stage);

// Whether the start of the stage is announced to the pages.
bool stage_has_progress_event(std::string_view stage);

// Makes the gateway's guarded send and response receiver time their stages ("model_response",
// "response_receive") through this module. Idempotent.
void install_generation_stage_hooks();

}  // namespace calvisk
