#pragma once
// open_external_url: hands an http or https address, as the URL parser serialises it, to the user's
// default browser.
#include <string_view>

#include "shell/dispatcher.hpp"

namespace calvisk {

inline constexpr std::string_view kExternalUrlInvalid = "下载地址无效: ";
inline constexpr std::string_view kExternalUrlSchemeRefused = "只允许打开 http/https 下载地址";
inline constexpr std::string_view kExternalUrlLaunchFailed = "打开默认浏览器失败: ";

CommandResult open_external_url(Opener& opener, std::string_view url);

}  // namespace calvisk
