#pragma once
// Start-up, setup and shutdown of the client process: `run` builds the shell around the dispatcher, the
// main window's close listener and the setup hook; `setup_app` preloads the secondary windows and starts
// the session watchdog; the first close of the main window is held back until the session is released.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.hpp"
#include "shell/app_context.hpp"
#include "shell/dispatcher.hpp"

namespace calvisk {

inline constexpr std::string_view kPreloadHistoryFailed = "preload history window failed: ";
inline constexpr std::string_view kPreloadImageViewerFailed = "preload image viewer window failed: ";
inline constexpr std::string_view kPreloadRetouchFailed = "preload retouch window failed: ";
inline constexpr std::string_view kSetIconFailed = "set window icon failed for ";

// The application handle, set once by setup_app, for code that has no window at hand.
class AppHandleCell {
 public:
  // Keeps the first handle and drops later ones; true when this one was kept.
  bool set(Shell& app) {
    Shell* expected = nullptr;
    return app_.compare_exchange_strong(expected, &app);
  }
  // Null before setup_app.
  Shell* get() const { return app_.load(); }

 private:
  std::atomic<Shell*> app_{nullptr};
};

// Set by the first close request of the main window and never reset.
class MainWindowCloseFlag {
 public:
  // Sets the flag; true only for the call that found it unset.
  bool set_first() { return !closed_.exchange(true); }
  bool is_set() const { return closed_.load(); }

 private:
  std::atomic<bool> closed_{false};
};

AppHandleCell& app_handle_cell();
MainWindowCloseFlag& main_window_close_flag();

// Starts run_session_watchdog on the store as a detached runtime task, the first time only.
void start_session_watchdog_once(SessionStore& store);

// The values start-up ties together: run() uses the process's own, tests their own. All must outlive
// the shell.
struct AppState {
  AppHandleCell* app_handle = nullptr;
  MainWindowCloseFlag* close_flag = nullptr;
  CommandServices services;  // `app` is filled in by install_app
  std::function<void(SessionStore&)> start_watchdog = start_session_watchdog_once;
};

// Once, when the loop starts: the handle cell, the session events and watchdog, the three hidden
// secondary windows, the window icon. Never fails; failures are lines on standard error.
void setup_app(Shell& app, const AppContext& context, AppState& state);

// For every event of every window. The first close request of "main" is stopped, and a detached task
// releases the session and then asks the shell to exit with code 0; a later close goes through.
void on_main_window_event(Shell& app, Window& window, WindowEvent& event, AppState& state);

// Wires a shell before it runs: the command handler (an unknown name is rejected with the shell's
// not-found text), on_main_window_event as the only shell-wide listener, setup_app as the setup hook,
// and the context's windows. `context` and `state` must outlive the shell.
void install_app(Shell& shell, const AppContext& context, AppState& state);

struct RunOptions {
  std::function<std::expected<std::unique_ptr<Shell>, std::string>()> make_shell;
  // The encoded default window icon; called on the context thread.
  std::function<std::optional<std::vector<std::uint8_t>>()> load_icon;
  // Everything but `app`, each living as long as the process.
  CommandServices services;
};

// The process's whole run; the exit code. Fatal start-up failures write one line to standard error and
// give kFatalStartupExitCode. Once per process.
int run(RunOptions options);

}  // namespace calvisk
