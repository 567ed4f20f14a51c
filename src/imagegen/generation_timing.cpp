/*
 * Records the timing of image generations as log lines. TimingContextScope installs a
 * GenerationTimingContext on a task, and start_generation_stage reads it to make timers. Each
 * timer writes one line when it starts and one when it finishes or is destroyed, through
 * record_generation_stage. Stages flagged in kStages also notify the pages when they start. The
 * send and receive timers reach the HTTP layer through factories installed once, and without a
 * context on the current task nothing is recorded.
 */
#include "imagegen/generation_timing.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <iostream>
#include <mutex>
#include <utility>

#include "gateway/generation_response.hpp"
#include "imagegen/imagegen_texts.hpp"
#include "imagegen/timing_log.hpp"
#include "imagegen/utc_timestamp.hpp"
#include "session/guarded_request.hpp"

namespace calvisk {
namespace {

using nlohmann::json;

struct StageRow {
  std::string_view stage;
  std::string_view label;
  bool progress_event;
};

// Lookup table for labels and progress flags; a stage not listed gets the total label and no
// progress event.
constexpr std::array<StageRow, 8> kStages{{
    {kStageModelResponse, "模型响应", true},
    {kStageResponseReceive, "响应接收", true},
    {kStageImageDownload, "图片下载", true},
    {kStageDownloadRetryWait, "下载重试等待", true},
    {kStageBase64Decode, "Base64解码", true},
    {kStageFileSave, "文件保存", true},
    {kStageImageSource, "结果来源", false},
    {kStageTotal, "总耗时", false},
}};

// The task's context slot. Blocking work handed the same task context may read it from another thread.
struct TimingSlot {
  // Guards context, since a scope and readers handed the same task may swap and copy it from
  // different threads.
  std::mutex mutex;
  std::shared_ptr<const GenerationTimingContext> context;
};

// Shared by stage ids and generation ids, so no number repeats within a process.
std::atomic<std::uint64_t> timing_sequence{0};

json timestamp_now(const GenerationTimingContext& context) { return rfc3339_utc(context.clock->system_now()); }

void send_progress(const GenerationTimingContext& context, std::string_view stage) {
  // Sends only when the request had a progress id, an emitter was given and the stage is flagged
  // for progress.
  if (context.progress_id.empty() || !context.progress || !stage_has_progress_event(stage)) return;
  try {
    context.progress(json{{"progressId", context.progress_id}, {"stage", stage}});
  } catch (...) {
    // A failure to tell the pages is no failure of the generation.
  }
}

class SendStageTimer final : public SendStage {
 public:
  // The timer starts at construction, so the model-response stage runs from when the HTTP layer
  // makes this object until completed.
  SendStageTimer() : timer_(start_generation_stage(kStageModelResponse)) {}
  void completed(int status) override { timer_.finish(kOutcomeCompleted, json{{"status", status}}); }

 private:
  GenerationStageTimer timer_;
};

class ReceiveStageTimer final : public ReceiveStage {
 public:
  ReceiveStageTimer() : timer_(start_generation_stage(kStageResponseReceive)) {}
  // Only the latest running total is kept; it is logged as bytes when the stage ends.
  void bytes_received(std::uint64_t total) override { timer_.set_bytes(total); }
  void completed(int status) override { timer_.finish(kOutcomeCompleted, json{{"status", status}}); }

 private:
  GenerationStageTimer timer_;
};

}  // namespace

std::uint64_t next_timing_sequence() { return timing_sequence.fetch_add(1); }

std::string make_generation_id(WallTime now) {
  const auto since = now.time_since_epoch();
  // A time before the epoch is clamped to 0, so the id never starts with a negative number.
  const long long ms =
      since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // For example, 1234 ms, pid 42 and sequence 7 give "1234-42-7".
  return std::to_string(ms) + "-" + std::to_string(::getpid()) + "-" + std::to_string(next_timing_sequence());
}

// ---- context scope ----

TimingContextScope::TimingContextScope(TaskContext& task, GenerationTimingContext context) : task_(task) {
  auto& slot = task_.local<TimingSlot>();
  std::lock_guard lock(slot.mutex);
  // The replaced context is kept so nested scopes can restore it. Readers holding a shared copy
  // keep a valid context after the scope ends.
  previous_ = std::exchange(slot.context, std::make_shared<const GenerationTimingContext>(std::move(context)));
}

TimingContextScope::~TimingContextScope() {
  auto& slot = task_.local<TimingSlot>();
  std::lock_guard lock(slot.mutex);
  // Puts back exactly the context this scope replaced, so scopes on one task must end in the
  // reverse order of their start.
  slot.context = std::move(previous_);
}

std::shared_ptr<const GenerationTimingContext> current_timing_context() {
  TaskContext* task = TaskContext::current();
  // Outside a task there is no slot, hence no context.
  if (task == nullptr) return nullptr;
  auto& slot = task->local<TimingSlot>();
  std::lock_guard lock(slot.mutex);
  return slot.context;
}

// ---- stages ----

std::string_view stage_label(std::string_view stage) {
  for (const auto& row : kStages) {
    if (row.stage == stage) return row.label;
  }
  return "总耗时";
}

bool stage_has_progress_event(std::string_view stage) {
  for (const auto& row : kStages) {
    if (row.stage == stage) return row.progress_event;
  }
  return false;
}

GenerationStageTimer::GenerationStageTimer(std::shared_ptr<const GenerationTimingContext> context, std::string stage)
    : context_(std::move(context)), stage_(std::move(stage)) {
  stage_id_ = next_timing_sequence();
  // Without a context the start stays zero; record_generation_stage returns early for such a timer
  // anyway.
  start_ = context_ ? context_->clock->monotonic_now() : MonoTime{};
}

GenerationStageTimer::GenerationStageTimer(GenerationStageTimer&& other) noexcept
    : bytes_(other.bytes_),
      context_(std::move(other.context_)),
      start_(other.start_),
      stage_(std::move(other.stage_)),
      stage_id_(other.stage_id_),
      finished_(std::exchange(other.finished_, true)) {}

GenerationStageTimer::~GenerationStageTimer() {
  if (finished_) return;
  finished_ = true;
  try {
    // A timer never finished is logged as interrupted, for example when an early return or an
    // exception skips finish.
    record_generation_stage(*this, kOutcomeInterrupted, json::object());
  } catch (...) {
    // Nothing may leave a destructor; the line is simply lost.
  }
}

void GenerationStageTimer::finish(std::string_view outcome, json details) {
  // A second finish is ignored, so each timer writes at most one ending line.
  if (finished_) return;
  finished_ = true;
  record_generation_stage(*this, outcome, std::move(details));
}

GenerationStageTimer start_generation_stage(std::string_view stage) {
  GenerationStageTimer timer(current_timing_context(), std::string(stage));
  // The started line is written before the timer is returned, and it also triggers the stage's
  // progress event.
  record_generation_stage(timer, kOutcomeStarted, json::object());
  return timer;
}

void record_generation_stage(const GenerationStageTimer& timer, std::string_view outcome, json details) {
  if (!timer.context_) return;
  const GenerationTimingContext& context = *timer.context_;
  if (outcome == kOutcomeStarted) send_progress(context, timer.stage_);

  // Elapsed time counts from start_, so a started line shows about 0; a negative value is clamped
  // to 0.
  const auto elapsed = context.clock->monotonic_now() - timer.start_;
  const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  json line{{"bytes", timer.bytes_ ? json(*timer.bytes_) : json(nullptr)},
            {"details", std::move(details)},
            {"elapsedMs", elapsed_ms < 0 ? 0 : elapsed_ms},
            {"generationId", context.generation_id},
            {"mode", context.mode},
            {"outcome", outcome},
            {"schemaVersion", 1},
            {"stage", timer.stage_},
            {"stageId", timer.stage_id_},
            {"stageLabel", stage_label(timer.stage_)},
            {"timestamp", timestamp_now(context)}};
  // A log that cannot be written only prints a notice; the generation goes on.
  if (!append_timing_log(context.folder, line)) std::cerr << kTimingLogUnavailable << "\n";
}

void record_timing_mark(std::string_view mark) {
  const auto context = current_timing_context();
  if (!context) return;
  const json line{{"generationId", context->generation_id}, {"mode", context->mode},
                  {"outcome", "marker"},                     {"schemaVersion", 1},
                  {"stage", mark},                           {"timestamp", timestamp_now(*context)}};
  if (!append_timing_log(context->folder, line)) std::cerr << kTimingMarkerUnavailable << "\n";
}

void install_generation_stage_hooks() {
  static std::once_flag once;
  // call_once keeps repeated commands from registering the factories again.
  std::call_once(once, [] {
    set_send_stage_factory([] { return std::make_unique<SendStageTimer>(); });
    set_receive_stage_factory([] { return std::make_unique<ReceiveStageTimer>(); });
  });
}

}  // namespace calvisk
