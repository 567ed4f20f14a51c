#pragma once
// Settings of the video workspace's direct calls (the provider's task API, its asset OpenAPI and the
// image relay): the fixed addresses the client is deployed with, the time limits of each exchange and
// the transfer settings they share. The defaults are the product's; tests shorten the limits, point the
// addresses at loopback peers and trust a test CA.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/http_client.hpp"

namespace calvisk {

// The provider's regional OpenAPI host, which the asset signature also covers.
inline constexpr std::string_view kCloudAssetApiHost = "open.yundanceapi.com";
// The maker's image relay for cached references (an https address ending in "/").
inline constexpr std::string_view kReferenceUploadBaseUrl = "https://oss.brimova.com/";

struct VideoProviderSettings {
  std::string cloud_asset_host{kCloudAssetApiHost};
  std::string reference_upload_base_url{kReferenceUploadBaseUrl};

  // The provider's task API: one limit for each request, reading the reply included.
  std::chrono::milliseconds task_request_limit{std::chrono::seconds(60)};
  // The asset OpenAPI, per call.
  std::chrono::milliseconds catalog_connect_limit{std::chrono::seconds(20)};
  std::chrono::milliseconds catalog_request_limit{std::chrono::seconds(45)};
  // The relay upload: connection, sending and the whole reply.
  std::chrono::milliseconds relay_total_limit{std::chrono::seconds(180)};

  // JSON replies of these services are small; a larger one is refused rather than held.
  std::uint64_t reply_max_bytes = 16u << 20;

  // Transfer settings every call starts from (a CA bundle in tests).
  HttpOptions http{};
};

// The product's settings.
const VideoProviderSettings& default_video_provider_settings();

}  // namespace calvisk
