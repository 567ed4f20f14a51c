#pragma once
// The bodies of the seven window commands. Each runs on the main thread and answers null (or the
// full-screen boolean) or an error text: a fixed prefix followed by the shell's own error.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/dispatcher.hpp"

namespace calvisk {

inline constexpr std::string_view kMainWindowMissing = "主窗口不存在";
inline constexpr std::string_view kMainWindowShowFailed = "显示主窗口失败: ";
inline constexpr std::string_view kMainWindowRestoreFailed = "恢复主窗口失败: ";
inline constexpr std::string_view kMainWindowFocusFailed = "聚焦主窗口失败: ";
inline constexpr std::string_view kRetouchSendFailed = "发送图片精修参数失败: ";
inline constexpr std::string_view kFullscreenSetFailed = "切换全屏失败: ";
inline constexpr std::string_view kFullscreenGetFailed = "读取全屏状态失败: ";

CommandResult open_history_window(Shell& app);
CommandResult close_history_window(Shell& app);
CommandResult open_retouch_window(Shell& app, RetouchPage& page, const std::string& request_id,
                                  nlohmann::json request);
CommandResult close_retouch_window(Shell& app);
CommandResult focus_main_window(Shell& app);
// These two act on the window whose page called them.
CommandResult set_window_fullscreen(Shell& app, std::string_view calling_window, bool fullscreen);
CommandResult get_window_fullscreen(Shell& app, std::string_view calling_window);

}  // namespace calvisk
