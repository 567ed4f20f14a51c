#pragma once
// Reception of a generation reply once its status and headers are in: the body is streamed into a
// private temporary file under a total limit (counted from the start of the post), an idle limit and a
// size limit, then read as one JSON value. The file is removed on every way out, a dropped or cancelled
// reception included.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/file_writing.hpp"
#include "net/http_client.hpp"
#include "platform/folders.hpp"
#include "session/guarded_request.hpp"
#include "session/session_clock.hpp"

namespace calvisk {

class SessionStore;

inline constexpr std::chrono::seconds kGenerationTotalLimit{600};
inline constexpr std::chrono::seconds kReceiveIdleLimit{120};
inline constexpr std::uint64_t kReceiveSizeLimit = 268'435'456;  // 256 MiB; a body may reach it exactly
inline constexpr std::string_view kResponseFilePrefix = "brimova-image-response-";
inline constexpr std::uint64_t kResponseWritebackBytes = 8u << 20;

// What a gateway exchange needs from its surroundings.
struct GatewayContext {
  SessionStore& store;
  const Folders& folders;                // temporary() holds the bodies being received
  const Clock& clock = system_clocks();  // deadlines are counted on its monotonic clock
  HttpOptions http{};                    // the caller's transfer settings (HTTP version, CA, connect timeout)
};

// The reply: header summary, status and body as one JSON value.
struct ReceivedResponse {
  nlohmann::json headers;
  std::uint16_t status = 0;
  nlohmann::json body;
};

// The timing of the "response_receive" stage belongs to the image generation layer; it installs a
// factory here once. A stage that is dropped without completed() was interrupted.
class ReceiveStage {
 public:
  virtual ~ReceiveStage() = default;
  virtual void bytes_received(std::uint64_t total) = 0;
  virtual void completed(int status) = 0;
};
void set_receive_stage_factory(std::function<std::unique_ptr<ReceiveStage>()> factory);

// How long the next wait for a piece may last, and which limit a timeout then reports. Nothing once
// the total limit has passed.
struct ReceiveWait {
  std::chrono::nanoseconds limit;
  bool total_on_timeout = false;  // the total limit ends this wait, not the idle one
};
std::optional<ReceiveWait> plan_receive_wait(std::chrono::nanoseconds elapsed);

// A reply body's file: a temporary of the file layer (created exclusively, marked and locked, so that the
// next reception removes it should this process be killed), closed and removed when dropped.
class ResponseTempFile {
 public:
  // The error is the system's text.
  static std::expected<ResponseTempFile, std::string> create(const std::filesystem::path& dir, WallTime now);
  ResponseTempFile(ResponseTempFile&& other) noexcept;
  ResponseTempFile& operator=(ResponseTempFile&&) = delete;
  ResponseTempFile(const ResponseTempFile&) = delete;
  ~ResponseTempFile();

  const std::filesystem::path& path() const { return file_.path(); }
  std::expected<void, std::string> write(std::string_view piece);
  // Writeback starts every kResponseWritebackBytes while the body comes in, so that the flush at its end
  // has little left to do.
  // Flushes to the disk and closes; the file stays until this value is dropped.
  std::expected<void, std::string> commit();

 private:
  explicit ResponseTempFile(TempFile file) : file_(std::move(file)) {}
  TempFile file_;
  std::uint64_t written_ = 0;
  std::uint64_t flushing_from_ = 0;  // bytes before this have been handed to writeback
};

// Receives the body of `response`, whose post began at `started` (on context.clock). A body that carries
// a session-ending code ends the session (with the "expired" event) and is still returned.
std::expected<ReceivedResponse, std::string> receive_generation_response(const GatewayContext& context,
                                                                         SessionResponse response, MonoTime started,
                                                                         std::string_view endpoint);

}  // namespace calvisk
