#pragma once
// The agent text of every gateway post and image download.
#include <string_view>

namespace calvisk {

inline constexpr std::string_view kGatewayUserAgent = "brimova-desktop-client/1.0.0";

}  // namespace calvisk
