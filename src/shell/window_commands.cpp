/*
 * Implements the window commands the pages call: opening and closing the history and retouch
 * windows, bringing the main window forward, and setting or reading the calling window's
 * fullscreen state. Opening goes through the ensure_* helpers, which build a window on first use;
 * closing only hides a window that exists. Failures come back as the unexpected branch of
 * CommandResult, each message behind its own prefix.
 */
#include "shell/window_commands.hpp"

#include "platform/shell.hpp"
#include "shell/app_context.hpp"
#include "shell/secondary_windows.hpp"

namespace calvisk {

namespace {

std::unexpected<std::string> failed(std::string_view prefix, const std::string& error) {
  return std::unexpected(std::string(prefix) + error);
}

std::string no_window_text(std::string_view label) { return "no window " + std::string(label); }

}  // namespace

CommandResult open_history_window(Shell& app) {
  // Pages hear that the window is shown only after it is; a failed emit does not fail the command.
  if (auto window = ensure_history_window(app, true); !window) return std::unexpected(std::move(window.error()));
  (void)app.emit(kHistoryWindowShownEvent, nullptr);
  return nullptr;
}

CommandResult close_history_window(Shell& app) {
  // A missing history window is no error: the hidden event is still sent and the command succeeds.
  if (Window* window = app.get_window(kHistoryWindowLabel)) {
    if (auto hidden = window->hide(); !hidden) return failed(kHistoryWindowTexts.hide, hidden.error());
  }
  (void)app.emit(kHistoryWindowHiddenEvent, nullptr);
  return nullptr;
}

CommandResult open_retouch_window(Shell& app, RetouchPage& page, const std::string& request_id,
                                  nlohmann::json request) {
  if (auto window = ensure_retouch_window(app, true, page); !window) {
    return std::unexpected(std::move(window.error()));
  }
  // The page receives {"request": ..., "requestId": ...}; deliver holds it back while the page is
  // still loading.
  nlohmann::json payload = {{"request", std::move(request)}, {"requestId", request_id}};
  if (auto sent = page.deliver(app, std::move(payload)); !sent) return failed(kRetouchSendFailed, sent.error());
  return nullptr;
}

CommandResult close_retouch_window(Shell& app) {
  // Like closing history, but no event is emitted.
  if (Window* window = app.get_window(kRetouchWindowLabel)) {
    if (auto hidden = window->hide(); !hidden) return failed(kRetouchWindowTexts.hide, hidden.error());
  }
  return nullptr;
}

CommandResult focus_main_window(Shell& app) {
  Window* window = app.get_window(kMainWindowLabel);
  if (!window) return std::unexpected(std::string(kMainWindowMissing));
  // Show, then unminimize, then focus; the first step that fails stops the rest.
  if (auto shown = window->show(); !shown) return failed(kMainWindowShowFailed, shown.error());
  if (auto restored = window->unminimize(); !restored) return failed(kMainWindowRestoreFailed, restored.error());
  if (auto focused = window->set_focus(); !focused) return failed(kMainWindowFocusFailed, focused.error());
  return nullptr;
}

CommandResult set_window_fullscreen(Shell& app, std::string_view calling_window, bool fullscreen) {
  Window* window = app.get_window(calling_window);
  if (!window) return failed(kFullscreenSetFailed, no_window_text(calling_window));
  if (auto set = window->set_fullscreen(fullscreen); !set) return failed(kFullscreenSetFailed, set.error());
  // On success the command returns the fullscreen state just requested.
  return fullscreen;
}

CommandResult get_window_fullscreen(Shell& app, std::string_view calling_window) {
  Window* window = app.get_window(calling_window);
  // A missing window reads as "no window <label>" behind the get prefix.
  if (!window) return failed(kFullscreenGetFailed, no_window_text(calling_window));
  auto fullscreen = window->is_fullscreen();
  if (!fullscreen) return failed(kFullscreenGetFailed, fullscreen.error());
  return *fullscreen;
}

}  // namespace calvisk
