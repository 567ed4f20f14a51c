/*
 * Keeps the product's video provider settings as one shared default.
 */
#include "video/video_provider_settings.hpp"

namespace calvisk {

const VideoProviderSettings& default_video_provider_settings() {
  static const VideoProviderSettings settings;
  return settings;
}

}  // namespace calvisk
