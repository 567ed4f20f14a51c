#pragma once
// A client application on the fake shell: the real dispatcher, command table, window listeners and setup
// step, with stores of its own (nothing process-wide), and a helper that calls a command as a page
// would and waits for its answer.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/fake/fake_opener.hpp"
#include "platform/fake/fake_shell.hpp"
#include "session/session_store.hpp"
#include "shell/app_context.hpp"
#include "shell/history_drag_payload.hpp"
#include "shell/image_viewer_state.hpp"
#include "shell/secondary_windows.hpp"
#include "shell/startup.hpp"

namespace calvisk::test {

// What a command answers to the page, members in the order the body built them; rejected(text) builds the
// answer of a failed call. An expectation written as nlohmann::json states its members in byte order.
using Result = std::expected<nlohmann::ordered_json, std::string>;
inline Result rejected(std::string text) { return std::unexpected(std::move(text)); }

class ShellApp {
 public:
  explicit ShellApp(std::optional<std::vector<std::uint8_t>> icon = std::nullopt)
      : context(generate_app_context(std::move(icon))) {
    state.app_handle = &cell;
    state.close_flag = &close_flag;
    state.services.session = &store;
    state.services.opener = &opener;
    state.services.viewer_states = &viewer_states;
    state.services.drag_payload = &drag_payload;
    state.services.retouch_page = &retouch_page;
    state.start_watchdog = [this](SessionStore& s) {
      ++watchdog_starts;
      watchdog_store = &s;
    };
    install_app(shell, context, state);
  }

  ~ShellApp() {
    // Answers of async calls travel through posts; run what is left before the shell goes.
    shell.pump();
  }

  // What the fake shell does when its loop starts: the context's windows, then the setup hook.
  void start() {
    for (const auto& def : context.windows) ASSERT_TRUE(shell.create_window(def).has_value());
    setup_app(shell, context, state);
  }

  // The fake shell has no pages: raise the retouch window's page-loaded event as the platform would.
  void retouch_page_loaded() {
    ASSERT_TRUE(shell.send_event(kRetouchWindowLabel, WindowEventKind::PageLoaded));
  }

  // Calls the command from the page of `label` and waits until its answer has been delivered.
  Result call(const std::string& command, InvokePayload payload = nlohmann::json::object(),
              const std::string& label = "main") {
    auto answer = shell.invoke(label, command, std::move(payload));
    wait_for([&] { return answer->delivered; });
    EXPECT_EQ(answer->deliveries, 1) << command;
    return answer->result;
  }

  // Pumps the main loop until `done` holds (a generous bound against a hang, not a timing check).
  template <class Done>
  void wait_for(Done done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (shell.pump() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "gave up waiting";
        return;
      }
    }
  }

  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& e : shell.events()) names.push_back(e.event);
    return names;
  }

  FakeShell shell;
  AppHandleCell cell;
  MainWindowCloseFlag close_flag;
  SessionStore store;
  FakeOpener opener;
  ImageViewerStateStore viewer_states;
  HistoryDragPayloadSlot drag_payload;
  RetouchPage retouch_page;
  AppContext context;
  AppState state;
  int watchdog_starts = 0;
  SessionStore* watchdog_store = nullptr;
};

}  // namespace calvisk::test
