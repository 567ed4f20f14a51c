/*
 * Runs the client process. run creates the shell, builds the app context and fills any services
 * the caller left empty. It then keeps context, state and shell in statics that are never freed,
 * installs them and enters the shell's loop. install_app registers the dispatcher, the main-window
 * listener, the setup hook and the start-up windows. setup_app runs once the loop starts: it
 * stores the handle, routes session events to the main thread, starts the watchdog and preloads
 * the hidden secondary windows.
 */
#include "shell/startup.hpp"

#include <iostream>
#include <mutex>
#include <span>
#include <utility>

#include "core/runtime.hpp"
#include "session/logout.hpp"
#include "session/session_store.hpp"
#include "session/session_watchdog.hpp"
#include "shell/history_drag_payload.hpp"
#include "shell/image_viewer_state.hpp"
#include "shell/secondary_windows.hpp"

namespace calvisk {

// Function-local statics are initialized once, safely across threads, and live until exit, which
// the detached tasks rely on.
AppHandleCell& app_handle_cell() {
  static AppHandleCell cell;
  return cell;
}

MainWindowCloseFlag& main_window_close_flag() {
  static MainWindowCloseFlag flag;
  return flag;
}

// call_once makes repeated setups start a single watchdog; the task it returns is detached, not
// joined.
void start_session_watchdog_once(SessionStore& store) {
  static std::once_flag once;
  std::call_once(once, [&store] { start_session_watchdog(store).detach(); });
}

void setup_app(Shell& app, const AppContext& context, AppState& state) {
  // Set before the event sink is installed so its events can find the shell; a later setup keeps
  // the first handle.
  state.app_handle->set(app);

  if (SessionStore* store = state.services.session) {
    AppHandleCell* cell = state.app_handle;
    // The store calls this with its lock held, from any thread: only queue the event for the main loop.
    store->set_event_sink([cell](std::string event, nlohmann::json payload) {
      Shell* target = cell->get();
      // Events raised before a handle is set are dropped, not queued.
      if (!target) return;
      // post defers the emit to the main loop; event and payload are moved into the task.
      target->post([target, event = std::move(event), payload = std::move(payload)] {
        (void)target->emit(event, payload);
      });
    });
    if (state.start_watchdog) state.start_watchdog(*store);
  }

  // Preloaded hidden (show is false); a failure is logged and setup carries on with the next
  // window.
  if (auto built = ensure_history_window(app, false); !built) {
    std::cerr << kPreloadHistoryFailed << built.error() << "\n";
  }
  if (auto built = ensure_image_viewer_window(app, false); !built) {
    std::cerr << kPreloadImageViewerFailed << built.error() << "\n";
  }
  // Without a RetouchPage, no retouch window is preloaded.
  if (state.services.retouch_page) {
    if (auto built = ensure_retouch_window(app, false, *state.services.retouch_page); !built) {
      std::cerr << kPreloadRetouchFailed << built.error() << "\n";
    }
  }

  if (!context.default_icon) return;
  // The same icon bytes go to every window open at this point, the three just preloaded included.
  const std::span<const std::uint8_t> icon(*context.default_icon);
  for (Window* window : app.windows()) {
    if (auto set = window->set_icon(icon); !set) {
      std::cerr << kSetIconFailed << window->label() << ": " << set.error() << "\n";
    }
  }
}

void on_main_window_event(Shell& app, Window& window, WindowEvent& event, AppState& state) {
  // Every window's events reach this listener; it acts only on a close request of the main window.
  if (event.kind() != WindowEventKind::CloseRequested || window.label() != kMainWindowLabel) return;
  // Only the first close is stopped; from the second on set_first returns false and the close goes
  // ahead unprevented.
  if (!state.close_flag->set_first()) return;
  event.prevent();
  Shell* handle = &app;
  SessionStore* store = state.services.session;
  // On the session's own threads: however many commands wait, the release and the exit do not.
  Runtime::instance()
      .spawn_session([handle, store] {
        const auto exit_application = [handle](int code) { handle->request_exit(code); };
        if (store) {
          logout_and_exit(*store, exit_application);
        } else {
          // With no session store, the exit is requested at once with code 0.
          exit_application(0);
        }
      })
      .detach();
}

void install_app(Shell& shell, const AppContext& context, AppState& state) {
  state.services.app = &shell;
  dispatch_page_calls(shell, state.services);
  shell.add_window_listener(
      [&shell, &state](Window& window, WindowEvent& event) { on_main_window_event(shell, window, event, state); });
  shell.set_setup_hook([&context, &state](Shell& app) { setup_app(app, context, state); });
  for (const auto& def : context.windows) shell.add_startup_window(def);
}

int run(RunOptions options) {
  // A missing factory counts as a shell failure with the text "no shell".
  auto shell = options.make_shell ? options.make_shell() : std::unexpected(std::string("no shell"));
  if (!shell) {
    std::cerr << "calvisk: cannot start the desktop shell: " << shell.error() << "\n";
    return kFatalStartupExitCode;
  }

  auto context = build_app_context([&options] {
    return generate_app_context(options.load_icon ? options.load_icon() : std::nullopt);
  });
  if (!context) {
    // ThreadNotStarted gets its own message; any other context failure gets the creation message.
    std::cerr << (context.error() == ContextFailure::ThreadNotStarted ? kContextThreadFailed
                                                                      : kContextCreationFailed)
              << "\n";
    return kFatalStartupExitCode;
  }

  CommandServices& services = options.services;
  // services aliases options.services, so these defaults land in the copy that AppState takes
  // below.
  if (!services.session) services.session = &session_store();
  if (!services.viewer_states) services.viewer_states = &image_viewer_state_store();
  if (!services.drag_payload) services.drag_payload = &history_drag_payload_slot();
  // Allocated and never freed, like the statics below.
  if (!services.retouch_page) services.retouch_page = new RetouchPage();

  // These live until the process ends: detached tasks (the watchdog, a logout in flight) may still use
  // them while the process exits, so nothing here is ever destroyed.
  static AppContext* const app_context = new AppContext(std::move(*context));
  static AppState* const state = new AppState{&app_handle_cell(), &main_window_close_flag(), options.services};
  // These initializers run only on the first call; the unique_ptr is released so the shell is
  // never destroyed.
  static Shell* const app = shell->release();

  install_app(*app, *app_context, *state);
  // Blocks in the shell's loop; its result becomes the process exit code.
  auto code = app->run();
  if (!code) {
    std::cerr << "calvisk: the desktop shell failed: " << code.error() << "\n";
    return kFatalStartupExitCode;
  }
  return *code;
}

}  // namespace calvisk
