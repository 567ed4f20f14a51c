/*
 * Tests generation timing: stage timers and markers written as JSON lines into a log inside the
 * context's folder, progress events sent when a stage starts, and the log's rotation and
 * concurrent appends. Timers and marks find their context through the current task. A
 * TimingContextScope binds a GenerationTimingContext to a task, and the fixture makes its own task
 * current on the test thread. A ManualClock fixes wall time and elapsed values, so whole lines can
 * be compared byte for byte. Failed log writes go to standard error and do not stop progress
 * events.
 */
#include "imagegen/generation_timing.hpp"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "imagegen/imagegen_texts.hpp"
#include "imagegen/timing_log.hpp"
#include "platform/fake/temp_home.hpp"

namespace calvisk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Reads lines without parsing so raw bytes can be compared; a missing file gives no lines.
std::vector<std::string> raw_lines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A task of its own on the test thread, with a timing context writing into a temporary folder.
class Timing : public ::testing::Test {
 protected:
  // scope_ makes task_ current on the test thread for the fixture's whole life; members start in
  // declaration order, so task_ exists before scope_ uses it.
  Timing() : scope_(task_.get()) {
    clock_.set_wall(WallTime(std::chrono::seconds(1'714'557'600)));  // 2024-05-01T10:00:00Z
  }

  // Each call builds a fresh context for the same generation id and mode; its progress sender
  // appends every payload to events_ for inspection.
  GenerationTimingContext context(std::string progress_id = "p-1") {
    GenerationTimingContext c;
    c.generation_id = "1714557600000-1-0";
    c.mode = "gpt-image-2";
    c.folder = folder();
    c.progress_id = std::move(progress_id);
    c.progress = [this](const json& payload) { events_.push_back(payload); };
    c.clock = &clock_;
    return c;
  }

  // Tests remove this folder to start each case from an empty log.
  fs::path folder() const { return home_.root() / "local" / "image-request-diagnostics"; }
  std::vector<json> lines() const {
    std::vector<json> out;
    for (const auto& line : raw_lines(folder() / kTimingLogFile)) out.push_back(json::parse(line));
    return out;
  }
  // Reduces each line to stage:outcome; marker lines appear as stage:marker.
  std::vector<std::string> trace() const {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      out.push_back(std::string(line["stage"]) + ":" + std::string(line["outcome"]));
    }
    return out;
  }

  TempHome home_;
  ManualClock clock_;
  std::shared_ptr<TaskContext> task_ = TaskContext::create();
  CurrentTaskScope scope_;
  std::vector<json> events_;
};

// A timer logs started when created and interrupted when destroyed unfinished; only its first
// finish is logged, and a moved-from timer logs nothing.
TEST_F(Timing, TimerLifecycle) {
  struct Case {
    const char* name;
    std::function<void()> run;
    std::vector<std::string> trace;
  };
  const std::vector<Case> cases = {
      {"finished then dropped", [] { start_generation_stage("file_save").finish("completed", {{"images", 1}}); },
       {"file_save:started", "file_save:completed"}},
      {"dropped unfinished", [] { (void)start_generation_stage("image_download"); },
       {"image_download:started", "image_download:interrupted"}},
      {"finished twice", [] {
         auto timer = start_generation_stage("base64_decode");
         timer.finish("failed", {{"images", 0}});
         timer.finish("completed", {{"images", 1}});
       },
       {"base64_decode:started", "base64_decode:failed"}},
      {"moved before it finished", [] {
         auto first = start_generation_stage("model_response");
         auto second = std::move(first);
         second.finish("completed", {{"status", 200}});
       },
       {"model_response:started", "model_response:completed"}},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty log, and its TimingContextScope, declared inside the loop
    // body, ends before the next case.
    fs::remove_all(folder());
    const TimingContextScope timing(*task_, context());
    c.run();
    EXPECT_EQ(trace(), c.trace) << c.name;
  }
}

// The expected raw lines list their keys alphabetically; a started line has null bytes, empty
// details and elapsedMs 0.
TEST_F(Timing, StageLinesCarryTheirMembersInByteOrder) {
  const TimingContextScope timing(*task_, context());
  {
    auto timer = start_generation_stage("image_download");
    // 1500 ms plus 999 µs gives elapsedMs 1500, truncated, while the timestamp keeps the
    // microseconds as .500999.
    clock_.advance(1500ms + 999us);
    timer.set_bytes(2048);
    timer.finish("completed", {{"attempt", 1}});
    (void)start_generation_stage("total");  // dropped at once
  }
  record_timing_mark("command_enter");
  const auto raw = raw_lines(folder() / kTimingLogFile);
  // Five lines: download started and completed, total started and interrupted since its timer was
  // dropped at once, then the marker.
  ASSERT_EQ(raw.size(), 5u);
  const auto parsed = lines();
  const std::uint64_t id = parsed[0]["stageId"];
  EXPECT_EQ(raw[0], R"({"bytes":null,"details":{},"elapsedMs":0,"generationId":"1714557600000-1-0","mode":"gpt-image-2",)"
                    R"("outcome":"started","schemaVersion":1,"stage":"image_download","stageId":)" +
                        std::to_string(id) + R"(,"stageLabel":"图片下载","timestamp":"2024-05-01T10:00:00+00:00"})");
  EXPECT_EQ(raw[1], R"({"bytes":2048,"details":{"attempt":1},"elapsedMs":1500,"generationId":"1714557600000-1-0",)"
                    R"("mode":"gpt-image-2","outcome":"completed","schemaVersion":1,"stage":"image_download","stageId":)" +
                        std::to_string(id) +
                        R"(,"stageLabel":"图片下载","timestamp":"2024-05-01T10:00:01.500999+00:00"})");
  EXPECT_EQ(parsed[2]["stage"], "total");
  EXPECT_EQ(parsed[2]["stageLabel"], "总耗时");
  EXPECT_EQ(parsed[3]["outcome"], "interrupted");
  EXPECT_EQ(parsed[3]["details"], json::object());
  EXPECT_EQ(parsed[3]["bytes"], nullptr);
  // Stage ids grow, so the later total timer has a larger id than the download.
  EXPECT_GT(parsed[2]["stageId"].get<std::uint64_t>(), id);
  // A marker has outcome marker and no stageId, stageLabel, elapsedMs, bytes or details.
  EXPECT_EQ(raw[4], R"({"generationId":"1714557600000-1-0","mode":"gpt-image-2","outcome":"marker","schemaVersion":1,)"
                    R"("stage":"command_enter","timestamp":"2024-05-01T10:00:01.500999+00:00"})");
}

// Checks each stage's label and whether its start sends an event; an unknown stage gets the
// total's label and no event.
TEST_F(Timing, LabelsAndProgressEvents) {
  struct Case {
    const char* stage;
    const char* label;
    bool event;
  };
  const Case cases[] = {
      {"model_response", "模型响应", true},   {"response_receive", "响应接收", true},
      {"image_download", "图片下载", true},   {"download_retry_wait", "下载重试等待", true},
      {"base64_decode", "Base64解码", true},  {"file_save", "文件保存", true},
      {"image_source", "结果来源", false},    {"total", "总耗时", false},
      {"something_else", "总耗时", false},
  };
  for (const auto& c : cases) {
    events_.clear();
    fs::remove_all(folder());
    {
      const TimingContextScope timing(*task_, context());
      start_generation_stage(c.stage).finish("completed", json::object());
    }
    EXPECT_EQ(lines().at(0)["stageLabel"], c.label) << c.stage;
    // Only a start announces a stage, never its outcome.
    const std::vector<json> expected =
        c.event ? std::vector<json>{json{{"progressId", "p-1"}, {"stage", c.stage}}} : std::vector<json>{};
    EXPECT_EQ(events_, expected) << c.stage;
  }
}

// An empty progress id or a null sender suppresses events, but every line is still written.
TEST_F(Timing, NoEventWithoutAProgressIdOrASenderButTheLinesStay) {
  {
    const TimingContextScope timing(*task_, context(""));
    (void)start_generation_stage("model_response");
  }
  GenerationTimingContext without_sender = context();
  without_sender.progress = nullptr;
  {
    const TimingContextScope timing(*task_, without_sender);
    (void)start_generation_stage("file_save");
  }
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(trace(), (std::vector<std::string>{"model_response:started", "model_response:interrupted",
                                               "file_save:started", "file_save:interrupted"}));
}

// With no bound context, timers still draw increasing ids while nothing is written or sent.
TEST_F(Timing, WithoutAContextNothingIsRecordedButStageIdsAdvance) {
  const std::uint64_t first = start_generation_stage("model_response").stage_id();
  record_timing_mark("command_enter");
  const std::uint64_t second = start_generation_stage("model_response").stage_id();
  EXPECT_GT(second, first);
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_TRUE(events_.empty());
}

// Only blocking work spawned with the same task records; another task and a plain thread do not.
TEST_F(Timing, TheContextTravelsWithTheTaskNotWithAThread) {
  {
    const TimingContextScope timing(*task_, context());
    // Blocking work handed the same task context belongs to the task.
    Runtime::instance().spawn_blocking(*task_, [] { (void)start_generation_stage("file_save"); }).join();
    // Another task, and a bare thread, record nothing.
    Runtime::instance().spawn([] { (void)start_generation_stage("image_download"); }).join();
    std::thread([] { (void)start_generation_stage("base64_decode"); }).join();
  }
  // Once the scope has ended, the same task and thread record nothing either.
  (void)start_generation_stage("model_response");
  // Only the blocking job's stage reached the log; the timer after the scope ended wrote nothing.
  EXPECT_EQ(trace(), (std::vector<std::string>{"file_save:started", "file_save:interrupted"}));
}

// Rotation depends on the current file's size before the append: below kTimingLogRotateBytes the
// line is added, at it or above a new file begins.
TEST_F(Timing, RotationAtFourMebibytes) {
  fs::create_directories(folder());
  const fs::path current = folder() / kTimingLogFile;
  const fs::path previous = folder() / kTimingLogPreviousFile;
  std::ofstream(previous) << "older\n";

  // One byte short: the line is appended.
  std::ofstream(current) << std::string(kTimingLogRotateBytes - 1, 'x');
  ASSERT_TRUE(append_timing_log(folder(), json{{"n", 1}}).has_value());
  // The size check looks only at the file before writing, so a file may grow past the limit.
  EXPECT_EQ(fs::file_size(current), kTimingLogRotateBytes - 1 + 8);  // {"n":1} and a line feed
  EXPECT_EQ(raw_lines(previous), std::vector<std::string>{"older"});

  // Exactly 4 MiB: the line starts a new file, and the full one replaces the older previous one.
  std::ofstream(current, std::ios::trunc) << std::string(kTimingLogRotateBytes, 'y');
  // The full file becomes the previous file, replacing the old one, and the new line opens a fresh
  // current file.
  ASSERT_TRUE(append_timing_log(folder(), json{{"n", 2}}).has_value());
  EXPECT_EQ(raw_lines(current), std::vector<std::string>{R"({"n":2})"});
  EXPECT_EQ(fs::file_size(previous), kTimingLogRotateBytes);
}

// Three threads append 900 lines of over 700 bytes each; lines are counted across the current and
// previous files, since rotation may have run.
TEST_F(Timing, ConcurrentWritersInterleaveOnlyWholeLines) {
  constexpr int kPerThread = 300;
  const std::string filler(700, 'z');
  auto writer = [&](int who) {
    // ASSERT_TRUE inside the lambda returns only from the lambda, not from the test.
    for (int i = 0; i < kPerThread; ++i) ASSERT_TRUE(append_timing_log(folder(), {{"who", who}, {"i", i}, {"f", filler}}));
  };
  std::thread a(writer, 1), b(writer, 2), c(writer, 3);
  a.join();
  b.join();
  c.join();
  const auto raw = raw_lines(folder() / kTimingLogFile);
  std::size_t count = raw.size();
  if (fs::exists(folder() / kTimingLogPreviousFile)) count += raw_lines(folder() / kTimingLogPreviousFile).size();
  EXPECT_EQ(count, 3u * kPerThread);
  // Every line in the current file must parse as JSON, so no two appends were mixed within one
  // line.
  for (const auto& line : raw) EXPECT_TRUE(json::accept(line)) << line.substr(0, 80);
}

TEST_F(Timing, LogFailuresGoToStandardErrorOnly) {
  fs::create_directories(folder().parent_path());
  // A regular file where the log folder should be makes every write fail.
  std::ofstream(folder()) << "a file where the folder should be";
  const TimingContextScope timing(*task_, context());
  testing::internal::CaptureStderr();
  start_generation_stage("model_response").finish("completed", {{"status", 200}});
  record_timing_mark("command_enter");
  const std::string err = testing::internal::GetCapturedStderr();
  // Each of the two stage lines, started and completed, reports kTimingLogUnavailable, and the
  // marker reports kTimingMarkerUnavailable.
  EXPECT_EQ(err, std::string(kTimingLogUnavailable) + "\n" + std::string(kTimingLogUnavailable) + "\n" +
                     std::string(kTimingMarkerUnavailable) + "\n");
  // The event still went out: the pages' view does not depend on the log.
  EXPECT_EQ(events_.size(), 1u);
}

}  // namespace
}  // namespace calvisk
