#pragma once
// Who the application is: the product title shown in window titles and sent at sign-in, the version, and
// the identifier that names its data folders. Kept in core so that every library below the shell can
// quote them from one place.
#include <string_view>

namespace calvisk {

inline constexpr std::string_view kAppProductTitle = "OrvaneAI-Calvisk绘图";
inline constexpr std::string_view kAppVersion = "1.0.9";
inline constexpr std::string_view kApplicationId = "com.trelisk.brimova.client";

}  // namespace calvisk
