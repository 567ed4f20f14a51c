/*
 * Receives a generation reply body once its status and headers are in. receive_generation_response
 * creates a response temporary file, then loops: plan_receive_wait gives the next wait from the
 * time since the post began, and one chunk is read under a TaskDeadline of that length. The byte
 * count goes to the optional ReceiveStage and is checked against the size limit, then the chunk is
 * written. After commit the connection is released and read_chat_event_stream parses the file.
 * Timing, read and size failures are coded RESULT_RECEIVE_FAILED and file failures
 * LOCAL_SAVE_FAILED; the stage factory under stage_factory_mutex is shared by every reception.
 */
#include "gateway/generation_response.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>

#include "core/random.hpp"
#include "core/text.hpp"
#include "gateway/chat_stream_reader.hpp"
#include "gateway/generation_error_code.hpp"
#include "gateway/http_status_text.hpp"
#include "gateway/provider_reply_helpers.hpp"
#include "gateway/task_deadline.hpp"
#include "session/session_scope.hpp"
#include "session/session_store.hpp"

namespace calvisk {
namespace {

using nlohmann::json;

// Message pieces. Each prefix and suffix pair is joined around a limit value, and texts ending in
// "endpoint=" are followed by the endpoint.
constexpr std::string_view kCreateFailed = "创建图片响应临时文件失败: ";
constexpr std::string_view kWriteFailed = "写入图片响应临时文件失败: ";
constexpr std::string_view kCommitFailed = "提交图片响应临时文件失败: ";
constexpr std::string_view kTotalLimitPrefix = "生成任务超过";
constexpr std::string_view kTotalLimitSuffix = "秒总时限；endpoint=";
constexpr std::string_view kIdlePrefix = "图片响应连续";
constexpr std::string_view kIdleSuffix = "秒没有收到新数据；endpoint=";
constexpr std::string_view kReadFailed = "图片响应读取失败；endpoint=";
constexpr std::string_view kTooLargePrefix = "图片响应超过";
constexpr std::string_view kTooLargeSuffix = "MB安全上限；endpoint=";

// Guards stage_factory, which set_receive_stage_factory may replace while receptions on other
// threads call it.
std::mutex stage_factory_mutex;
std::function<std::unique_ptr<ReceiveStage>()> stage_factory;

std::unique_ptr<ReceiveStage> start_receive_stage() {
  std::lock_guard lock(stage_factory_mutex);
  // Without an installed factory the reception runs with no stage; the factory is called while the
  // lock is held.
  return stage_factory ? stage_factory() : nullptr;
}

// The name's own part: the process and the millisecond of the reception (the file layer adds its mark).
std::string response_file_prefix(WallTime now) {
  const auto since_epoch = now.time_since_epoch();
  // A clock before the epoch gives 0 rather than a negative count.
  const long long ms =
      since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return std::string(kResponseFilePrefix) + std::to_string(::getpid()) + "-" + std::to_string(ms);
}

// The facts every failure of one reception repeats.
struct ReplyFacts {
  std::string endpoint;
  std::uint16_t status = 0;
  std::string headers;  // compact JSON of the header summary

  // Used with prefixes that end in "endpoint=", so the endpoint follows them directly.
  std::string with_count(std::string_view prefix, std::uint64_t received) const {
    return std::string(prefix) + endpoint + " status=" + http_status_text(status) +
           " receivedBytes=" + std::to_string(received) + " headers=" + headers;
  }
};

std::string receive_failed(std::string_view detail) {
  return coded_error_text(GenerationErrorCode::ResultReceiveFailed, detail);
}

std::string save_failed(std::string_view what, std::string_view error) {
  return coded_error_text(GenerationErrorCode::LocalSaveFailed, std::string(what) + std::string(error));
}

std::string total_limit_message(const ReplyFacts& facts, std::uint64_t received) {
  const std::string prefix = std::string(kTotalLimitPrefix) + std::to_string(kGenerationTotalLimit.count()) +
                             std::string(kTotalLimitSuffix);
  return receive_failed(facts.with_count(prefix, received));
}

std::string idle_message(const ReplyFacts& facts, std::uint64_t received) {
  const std::string prefix =
      std::string(kIdlePrefix) + std::to_string(kReceiveIdleLimit.count()) + std::string(kIdleSuffix);
  return receive_failed(facts.with_count(prefix, received));
}

std::string too_large_message(const ReplyFacts& facts) {
  // 268435456 >> 20 is 256, the limit in MiB. No byte count is given here, since the count has
  // only just passed the limit.
  return receive_failed(std::string(kTooLargePrefix) + std::to_string(kReceiveSizeLimit >> 20) +
                        std::string(kTooLargeSuffix) + facts.endpoint + " status=" + http_status_text(facts.status) +
                        " headers=" + facts.headers);
}

std::uint64_t add_saturating(std::uint64_t total, std::uint64_t more) {
  // Stops at the maximum instead of wrapping, so a huge count still fails the size check.
  return more > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                  : total + more;
}

}  // namespace

void set_receive_stage_factory(std::function<std::unique_ptr<ReceiveStage>()> factory) {
  std::lock_guard lock(stage_factory_mutex);
  stage_factory = std::move(factory);
}

// Example: 500 s elapsed leaves 100 s, below the 120 s idle limit, so the wait is 100 s and a
// timeout reports the total limit. 100 s elapsed gives a 120 s wait that is reported as idle. 600
// s or more gives nothing.
std::optional<ReceiveWait> plan_receive_wait(std::chrono::nanoseconds elapsed) {
  if (elapsed >= kGenerationTotalLimit) return std::nullopt;
  const std::chrono::nanoseconds left = kGenerationTotalLimit - elapsed;
  if (left <= kReceiveIdleLimit) return ReceiveWait{left, true};
  return ReceiveWait{kReceiveIdleLimit, false};
}

// ---- ResponseTempFile ----

std::expected<ResponseTempFile, std::string> ResponseTempFile::create(const std::filesystem::path& dir, WallTime now) {
  // Mode 0600 keeps the body readable only by its owner.
  auto file = TempFile::create(dir, response_file_prefix(now), TempNames{".tmp"}, 0600);
  if (!file) return std::unexpected(file.error().system_text());
  return ResponseTempFile(std::move(*file));
}

ResponseTempFile::ResponseTempFile(ResponseTempFile&& other) noexcept
    : file_(std::move(other.file_)), written_(other.written_), flushing_from_(other.flushing_from_) {}

ResponseTempFile::~ResponseTempFile() = default;

std::expected<void, std::string> ResponseTempFile::write(std::string_view piece) {
  if (auto written = file_.write(piece); !written) return std::unexpected(written.error().system_text());
  written_ += piece.size();
  // Example: after pieces totaling 9 MiB with flushing_from_ at 0, writeback is asked for bytes 0
  // to 9 MiB and flushing_from_ moves to 9 MiB.
  if (written_ - flushing_from_ >= kResponseWritebackBytes) {
    // Only a hint to start writing; the fsync of commit() is what makes the file durable.
    file_.start_writeback(flushing_from_, written_ - flushing_from_);
    flushing_from_ = written_;
  }
  return {};
}

std::expected<void, std::string> ResponseTempFile::commit() {
  // The sync comes before the close, so the file is on disk before the parse reads it.
  if (auto synced = file_.sync(); !synced) return std::unexpected(synced.error().system_text());
  if (auto closed = file_.close_written(); !closed) return std::unexpected(closed.error().system_text());
  return {};
}

// ---- reception ----

std::expected<ReceivedResponse, std::string> receive_generation_response(const GatewayContext& context,
                                                                         SessionResponse response, MonoTime started,
                                                                         std::string_view endpoint) {
  // Made first, so that every early return below drops the stage without completed(), which marks
  // it interrupted.
  const std::unique_ptr<ReceiveStage> stage = start_receive_stage();
  // Cloned now because the response is moved away before end_session needs the session below.
  const SessionState session = clone_session_state(response.snapshot());
  const auto status = static_cast<std::uint16_t>(response.status());
  json header_summary = summarize_response_headers(response.headers().entries());
  const ReplyFacts facts{redact_address_key(endpoint), status, compact_json_text(header_summary)};

  auto dir = context.folders.temporary();
  if (!dir) return std::unexpected(save_failed(kCreateFailed, dir.error()));
  auto file = ResponseTempFile::create(*dir, context.clock.system_now());
  if (!file) return std::unexpected(save_failed(kCreateFailed, file.error()));

  // Supplies the task context that each TaskDeadline below is bound to.
  AmbientTask task;
  std::uint64_t received = 0;
  // One buffer for every piece: a fresh allocation per piece costs more than the copy into the file.
  std::string buffer;
  for (;;) {
    // Counted from `started`, so the wait for the headers already uses up part of the total limit.
    const auto plan = plan_receive_wait(context.clock.monotonic_now() - started);
    if (!plan) return std::unexpected(total_limit_message(facts, received));
    std::expected<bool, GuardedRequestError> piece;
    bool timed_out = false;
    {
      const TaskDeadline deadline(task.context(), context.clock, context.clock.monotonic_now() + plan->limit);
      piece = read_chunk_with_session_guard(response, buffer);
      // Checked before the deadline is destroyed. A read that fails before its deadline is a read
      // failure, not a timeout.
      timed_out = !piece && deadline.passed();
    }
    if (timed_out) {
      return std::unexpected(plan->total_on_timeout ? total_limit_message(facts, received)
                                                    : idle_message(facts, received));
    }
    if (!piece) {
      return std::unexpected(
          receive_failed(facts.with_count(kReadFailed, received) + " error=" + piece.error().display()));
    }
    // False means the body has ended.
    if (!*piece) break;
    received = add_saturating(received, buffer.size());
    if (stage) stage->bytes_received(received);
    // Checked before the write, so a piece that crosses the limit is never written; a body of
    // exactly 256 MiB passes.
    if (received > kReceiveSizeLimit) return std::unexpected(too_large_message(facts));
    if (auto written = file->write(buffer); !written) {
      return std::unexpected(save_failed(kWriteFailed, written.error()));
    }
  }
  if (auto committed = file->commit(); !committed) {
    return std::unexpected(save_failed(kCommitFailed, committed.error()));
  }
  // The rest of the exchange is no longer needed; the connection goes back before the parse.
  { SessionResponse finished = std::move(response); }

  // Its error text is passed on unchanged.
  auto body = read_chat_event_stream(endpoint, status, header_summary, file->path());
  if (!body) return std::unexpected(std::move(body.error()));
  if (is_session_ending_error(*body)) end_session(context.store, session, true);
  // Reached only on success.
  if (stage) stage->completed(status);
  return ReceivedResponse{std::move(header_summary), status, std::move(*body)};
}

}  // namespace calvisk
