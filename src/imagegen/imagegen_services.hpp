#pragma once
// What the image generation subsystem reaches besides a command's request: the session store, the
// folders, the way to the pages' windows, the clock its waits and deadlines run on, and its limits.
// Tests shorten the limits and point the transfers at their own certificate authority.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "history/generated_image_save.hpp"
#include "net/http_client.hpp"
#include "platform/folders.hpp"
#include "session/session_clock.hpp"

namespace calvisk {

class SessionStore;
class CountingSemaphore;

inline constexpr std::string_view kImageGenerationProgressEvent = "image-generation-progress";
inline constexpr std::string_view kDiagnosticsFolderName = "image-request-diagnostics";
// The maker's own gateway, which takes the file fields of an edit as "image" rather than "image[]".
inline constexpr std::string_view kOwnGatewayDomain = "trelisk.com";

struct ImageGenLimits {
  std::chrono::milliseconds command_deadline{600'000};  // from the permit and the read request to the answer
  std::chrono::milliseconds download_attempt{120'000};  // one download of a result address, body included
  std::chrono::milliseconds first_retry_wait{2'000};
  std::chrono::milliseconds second_retry_wait{5'000};
  std::uint64_t download_max_bytes = 64ull << 20;  // a result image; more fails the attempt
  int download_redirects = 10;
};
// A downloaded result is saved into the pending folder, and must be one the retry reads back.
static_assert(ImageGenLimits{}.download_max_bytes <= kPendingImageByteLimit);

// Delivers one event to every window without waiting for it (the shell queues it for its main loop).
using EventSender = std::function<void(std::string_view event, const nlohmann::json& payload)>;

struct ImageGenServices {
  SessionStore* store = nullptr;
  const Folders* folders = nullptr;
  // Set once the application handle is: without it there is no timing log, no progress event and no
  // request diagnostic.
  EventSender emit_to_all;
  const Clock* clock = &system_clocks();
  ImageGenLimits limits{};
  HttpOptions http{};  // what every transfer starts from (a test's certificate authority)
  std::string own_gateway_domain = std::string(kOwnGatewayDomain);
  CountingSemaphore* queue = nullptr;  // the process's generation queue when null
  WallClockMs save_clock;              // the clock of saved file names; the system's when empty
};

// The application's local data folder joined with "image-request-diagnostics", or empty when the
// application handle is not set or the local data folder does not resolve.
std::filesystem::path diagnostics_folder(const ImageGenServices& services);

}  // namespace calvisk
