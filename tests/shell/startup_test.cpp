// Start-up: the application context and its 8 MiB thread, setup_app, and the close of the main window
// (held back while the session is released against the loopback account service, then exit 0).
#include <pthread.h>

#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/fake/fake_data_protection.hpp"
#include "platform/fake/temp_home.hpp"
#include "session/session_test_support.hpp"
#include "shell_app_fixture.hpp"
#include "support/account_service.hpp"

namespace calvisk {
namespace {

using nlohmann::json;

// generate_app_context hands the icon bytes back unchanged as default_icon and describes a single
// window, main, whose title is the same text as product_title. Its size is 1680 by 980 with a
// floor of 1180 by 760, and file drop is the one flag left off.
TEST(AppContext, MainWindowAndFacts) {
  const AppContext context = generate_app_context(std::vector<std::uint8_t>{1, 2});
  EXPECT_EQ(context.product_title, "OrvaneAI-Calvisk绘图");
  EXPECT_EQ(context.version, "1.0.9");
  EXPECT_EQ(context.identifier, "com.trelisk.brimova.client");
  EXPECT_EQ(context.default_icon, (std::vector<std::uint8_t>{1, 2}));
  ASSERT_EQ(context.windows.size(), 1u);
  const WindowDef& main = context.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.page, "index.html");
  EXPECT_EQ(main.title, "OrvaneAI-Calvisk绘图");
  EXPECT_EQ(main.width, 1680);
  EXPECT_EQ(main.height, 980);
  EXPECT_EQ(main.min_width, 1180);
  EXPECT_EQ(main.min_height, 760);
  EXPECT_TRUE(main.centered && main.visible && main.focus && main.resizable && main.decorations);
  EXPECT_FALSE(main.file_drop);
}

// Three outcomes are covered: success on a separate thread, an exception from the factory, and a
// thread that cannot be created. The stack must be at least 8'388'608 bytes (8 MiB) and under
// twice that, so a size the system rounds up slightly still passes.
TEST(AppContext, BuiltOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  bool other_thread = false;
  const auto caller = pthread_self();
  auto context = build_app_context([&] {
    pthread_attr_t attr;
    // If pthread_getattr_np fails, stack stays 0 and the EXPECT_GE below fails instead of reading
    // an unset attribute.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
    // The caller's id is captured before the call, so a factory run inline on the test thread
    // would leave other_thread false.
    other_thread = !pthread_equal(pthread_self(), caller);
    return generate_app_context(std::nullopt);
  });
  ASSERT_TRUE(context.has_value());
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack, 8'388'608u);
  EXPECT_LT(stack, 2 * 8'388'608u);

  // The exception stays inside build_app_context and comes back as CreationFailed.
  auto failed = build_app_context([]() -> AppContext { throw std::runtime_error("bad config"); });
  EXPECT_EQ(failed, std::unexpected(ContextFailure::CreationFailed));
  // A stack no machine can give.
  auto not_started = build_app_context([] { return generate_app_context(std::nullopt); }, std::size_t{1} << 52);
  // Asking for 1 << 52 bytes (4 PiB) makes the thread fail to start, which gives a failure
  // distinct from CreationFailed.
  EXPECT_EQ(not_started, std::unexpected(ContextFailure::ThreadNotStarted));
}

// The cell can be written once. The second set returns false and the first pointer stays, so get
// keeps returning the first shell.
TEST(AppHandleCell, KeepsTheFirstHandle) {
  FakeShell first;
  FakeShell second;
  AppHandleCell cell;
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_TRUE(cell.set(first));
  EXPECT_FALSE(cell.set(second));
  EXPECT_EQ(cell.get(), &first);
}

// start() fills the handle cell with this fixture's shell and starts the watchdog exactly once on
// the app's store. It also gives the icon to all four windows and forwards store events to the
// pages.
TEST(SetupApp, WiresSessionEventsWatchdogAndIcons) {
  const std::vector<std::uint8_t> icon = {137, 80, 78, 71};
  test::ShellApp fresh(icon);
  EXPECT_EQ(fresh.cell.get(), nullptr);
  fresh.start();
  EXPECT_EQ(fresh.cell.get(), &fresh.shell);
  EXPECT_EQ(fresh.watchdog_starts, 1);
  EXPECT_EQ(fresh.watchdog_store, &fresh.store);

  // Every window gets the icon.
  ASSERT_EQ(fresh.shell.windows().size(), 4u);
  // The label is streamed into the failure message, so a mismatch names the window it came from.
  for (Window* window : fresh.shell.windows()) {
    EXPECT_EQ(fresh.shell.window(window->label())->icon(), icon) << window->label();
  }

  // Session events go to every page through the main loop.
  fresh.store.emit("client-session-state", json{{"status", "expired"}});
  // Emitting on the store records nothing by itself. The forward is queued and only runs when
  // pump() turns the main loop.
  EXPECT_TRUE(fresh.shell.events().empty());
  fresh.shell.pump();
  ASSERT_EQ(fresh.shell.events().size(), 1u);
  // An event with no target is broadcast to every page, not sent to one window.
  EXPECT_FALSE(fresh.shell.events()[0].target.has_value());
  EXPECT_EQ(fresh.shell.events()[0].event, "client-session-state");
  EXPECT_EQ(fresh.shell.events()[0].payload, (json{{"status", "expired"}}));
}

// Main is created ahead of setup_app and its set_icon is made to fail. Setup reports that window
// on one stderr line and still gives the icon to the others, as history shows.
TEST(SetupApp, IconFailuresAreReportedPerWindow) {
  test::ShellApp app(std::vector<std::uint8_t>{1});
  ASSERT_TRUE(app.shell.create_window(app.context.windows[0]).has_value());
  app.shell.window("main")->set_failure("set_icon", "bad pixels");
  testing::internal::CaptureStderr();
  setup_app(app.shell, app.context, app.state);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "set window icon failed for main: bad pixels\n");
  EXPECT_EQ(app.shell.window("history")->icon(), std::vector<std::uint8_t>{1});

  // When no icon bytes are given, every window's icon stays empty.
  test::ShellApp without_icon;
  without_icon.start();
  for (Window* window : without_icon.shell.windows()) {
    EXPECT_TRUE(without_icon.shell.window(window->label())->icon().empty());
  }
}

// Only a close request on the main window is intercepted. Other event kinds on main, and a close
// of history, are not prevented and leave close_flag unset.
TEST(MainWindowClose, OtherWindowsAndEventsPass) {
  test::ShellApp app;
  app.start();
  for (auto kind : {WindowEventKind::Focused, WindowEventKind::Hidden, WindowEventKind::PageLoaded}) {
    WindowEvent event(kind);
    on_main_window_event(app.shell, *app.shell.window("main"), event, app.state);
    EXPECT_FALSE(event.prevented());
  }
  WindowEvent history_close(WindowEventKind::CloseRequested);
  on_main_window_event(app.shell, *app.shell.window("history"), history_close, app.state);
  EXPECT_FALSE(history_close.prevented());
  EXPECT_FALSE(app.close_flag.is_set());
}

// The first close is prevented and sets close_flag, so main survives while the exit work runs.
TEST(MainWindowClose, FirstCloseIsHeldBackThenTheProcessExitsWithZero) {
  test::ShellApp app;
  app.start();
  EXPECT_FALSE(app.shell.request_close("main"));
  EXPECT_TRUE(app.close_flag.is_set());
  ASSERT_NE(app.shell.window("main"), nullptr);
  // A second close is not held back.
  EXPECT_TRUE(app.shell.request_close("main"));
  EXPECT_EQ(app.shell.window("main"), nullptr);
  app.wait_for([&] { return app.shell.exit_code().has_value(); });
  EXPECT_EQ(app.shell.exit_code(), 0);
}

// A real login against the loopback service opens session sess-1. Closing main must log that
// session out exactly once, and the window stays open until the exit code is set.
TEST(MainWindowClose, ReleasesTheSessionBeforeExiting) {
  TempHome home;
  XdgFolders folders = home.folders();
  FakeDataProtection protection;
  test::AccountService service;
  service.add_user("alice", "pw-1", 1024);
  test::ShellApp app;
  app.state.services.folders = &folders;
  app.state.services.protection = &protection;
  app.start();
  auto login = app.call("client_login", json{{"request", {{"password", "pw-1"}, {"server_url", service.base_url()},
                                                          {"username", "alice"}}}});
  ASSERT_TRUE(login.has_value()) << login.error();
  ASSERT_TRUE(service.session_active("sess-1"));

  EXPECT_FALSE(app.shell.request_close("main"));
  EXPECT_NE(app.shell.window("main"), nullptr);
  app.wait_for([&] { return app.shell.exit_code().has_value(); });
  EXPECT_EQ(app.shell.exit_code(), 0);
  EXPECT_EQ(service.logouts(), 1);
  EXPECT_FALSE(service.session_active("sess-1"));
  EXPECT_NE(app.shell.window("main"), nullptr);  // held back until the exit
  // After the exit nothing is stored, so a later logout still succeeds but reports released false.
  EXPECT_EQ(app.call("client_logout"), (std::expected<json, std::string>(json{{"data", {{"released", false}}},
                                                                              {"success", true}})));
}

// sign_in_by_hand stores a session whose service cannot be reached. The failed logout still ends
// in exit 0 and the local snapshot is cleared.
TEST(MainWindowClose, AnUnreachableServiceStillEndsInExitZero) {
  test::ShellApp app;
  app.start();
  // A stored session whose service cannot be reached.
  test::sign_in_by_hand(app.store);
  EXPECT_FALSE(app.shell.request_close("main"));
  app.wait_for([&] { return app.shell.exit_code().has_value(); });
  EXPECT_EQ(app.shell.exit_code(), 0);
  EXPECT_FALSE(current_session_snapshot(app.store).has_value());
}

}  // namespace
}  // namespace calvisk
