#pragma once
// What the video workspace's operations reach besides their requests: the session store, the folders,
// the clock its limits are counted on, the transfer settings of every call, the limits themselves (tests
// shorten them) and the two process-wide locks (tests may bring their own).
#include <chrono>
#include <cstdint>

#include "gateway/generation_response.hpp"
#include "net/http_client.hpp"
#include "platform/folders.hpp"
#include "session/session_clock.hpp"
#include "video/video_provider_settings.hpp"

namespace calvisk {

class SessionStore;
class VideoDownloadLocks;
class VideoTaskStore;

inline constexpr std::uint64_t kVideoMaxBytes = std::uint64_t{1} << 30;  // 1 GiB; exactly this passes

struct VideoDownloadLimits {
  std::chrono::milliseconds connect{30'000};
  // No byte for this long fails the attempt, so a stalled host cannot hold a target's lock for ever.
  std::chrono::nanoseconds stall{std::chrono::seconds(60)};
  std::uint64_t max_bytes = kVideoMaxBytes;
};

struct VideoLimits {
  std::chrono::nanoseconds gateway_exchange{std::chrono::seconds(90)};  // newdance and Grok, per exchange
  std::chrono::nanoseconds h3_exchange{std::chrono::seconds(120)};
  std::uint64_t reply_max_bytes = 16u << 20;  // JSON replies of the task calls
  VideoDownloadLimits download;
};

struct VideoContext {
  SessionStore& store;
  const Folders& folders;
  const Clock& clock = system_clocks();  // limits are counted on its monotonic clock
  HttpOptions http{};                    // transfer settings of every call (a CA bundle in tests)
  VideoLimits limits{};
  VideoDownloadLocks* download_locks = nullptr;  // null: the process-wide registry
  VideoTaskStore* task_store = nullptr;          // null: the process-wide store lock
  const VideoProviderSettings* provider = nullptr;  // null: the product's own (relay address and limits)

  const VideoProviderSettings& provider_settings() const {
    return provider ? *provider : default_video_provider_settings();
  }
  GatewayContext gateway() const { return GatewayContext{store, folders, clock, http}; }
};

}  // namespace calvisk
