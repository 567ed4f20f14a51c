// The secondary windows and the seven window commands against the fake shell, through the dispatcher.
#include <gtest/gtest.h>

#include "shell_app_fixture.hpp"

namespace calvisk {
namespace {

using nlohmann::json;
using test::Result;
using test::rejected;

// Setup builds three secondary windows after main in a fixed order. Each one is hidden, unfocused,
// centred and resizable. Only history has file drop off, and the viewer page carries the query
// viewer_id=shared.
TEST(SecondaryWindows, SetupBuildsThreeHiddenWindowsWithTheirSettings) {
  test::ShellApp app;
  app.start();
  struct Expected {
    const char* label;
    const char* page;
    const char* title;
    // These are doubles, since they are compared with the def() sizes.
    double width, height, min_width, min_height;
    bool file_drop;
  };
  const Expected expected[] = {
      {"history", "history.html", "生成历史", 920, 780, 520, 560, false},
      {"image-viewer-main", "image-viewer.html?viewer_id=shared", "图片查看", 1280, 860, 720, 520, true},
      {"retouch-editor", "retouch-window.html", "图片精修", 1440, 900, 980, 680, true},
  };
  const auto& windows = app.shell.all_windows();
  ASSERT_EQ(windows.size(), 4u);
  EXPECT_EQ(windows[0]->label(), "main");
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& w = *windows[i + 1];
    const auto& e = expected[i];
    EXPECT_EQ(w.label(), e.label);
    EXPECT_EQ(w.def().page, e.page);
    EXPECT_EQ(w.def().title, e.title);
    EXPECT_EQ(w.def().width, e.width);
    EXPECT_EQ(w.def().height, e.height);
    EXPECT_EQ(w.def().min_width, e.min_width);
    EXPECT_EQ(w.def().min_height, e.min_height);
    EXPECT_EQ(w.def().file_drop, e.file_drop) << e.label;
    EXPECT_TRUE(w.def().centered && w.def().resizable) << e.label;
    EXPECT_FALSE(w.visible()) << e.label;
    EXPECT_FALSE(w.focused()) << e.label;
    // retouch-editor carries one listener more than the other two.
    EXPECT_EQ(w.listener_count(), std::string(e.label) == "retouch-editor" ? 2u : 1u) << e.label;
  }
  // Building the windows emits nothing.
  EXPECT_TRUE(app.shell.events().empty());
}

TEST(SecondaryWindows, OpenAndCloseHistory) {
  test::ShellApp app;
  app.start();
  FakeWindow* history = app.shell.window("history");

  // Opening asks for show and then set_focus, in that order, and answers null.
  EXPECT_EQ(app.call("open_history_window"), Result(nullptr));
  EXPECT_TRUE(history->visible());
  EXPECT_TRUE(history->focused());
  EXPECT_EQ(history->operations(), (std::vector<std::string>{"show", "set_focus"}));

  EXPECT_EQ(app.call("close_history_window"), Result(nullptr));
  EXPECT_FALSE(history->visible());

  // The close button hides it too, and the window stays the same.
  EXPECT_EQ(app.call("open_history_window"), Result(nullptr));
  // The close is prevented and the window only hidden, so the same FakeWindow stays registered
  // under history.
  EXPECT_FALSE(app.shell.request_close("history"));
  EXPECT_FALSE(history->visible());
  EXPECT_EQ(app.shell.window("history"), history);
  // Each open and each hide, by command or by the close button, broadcasts a shown or hidden event
  // with a null payload.
  EXPECT_EQ(app.event_names(), (std::vector<std::string>{"history-window-shown", "history-window-hidden",
                                                         "history-window-shown", "history-window-hidden"}));
  for (const auto& e : app.shell.events()) {
    EXPECT_FALSE(e.target.has_value());  // application-wide
    EXPECT_TRUE(e.payload.is_null());
  }
}

// When creation fails during start, setup prints one stderr line per window, joining its preload
// prefix to the open-failure message, and leaves the window absent.
TEST(SecondaryWindows, MissingWindowsAreBuiltVisibleByTheCommands) {
  test::ShellApp app;
  app.shell.set_create_failure("history", "no display for history");
  app.shell.set_create_failure("retouch-editor", "no display for retouch");
  testing::internal::CaptureStderr();
  app.start();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "preload history window failed: 打开生成历史窗口失败: no display for history\n"
            "preload retouch window failed: 打开图片精修窗口失败: no display for retouch\n");
  EXPECT_EQ(app.shell.window("history"), nullptr);

  // Closing a history window that does not exist still tells the pages.
  EXPECT_EQ(app.call("close_history_window"), Result(nullptr));
  EXPECT_EQ(app.call("close_retouch_window", json{{"requestId", "r"}}), Result(nullptr));
  // Opening tries to create the window again and reports the creation error under the same prefix.
  EXPECT_EQ(app.call("open_history_window"), rejected("打开生成历史窗口失败: no display for history"));

  app.shell.set_create_failure("history", std::nullopt);
  app.shell.set_create_failure("retouch-editor", std::nullopt);
  // Once the failure is cleared, the command builds the window already visible with one listener
  // and broadcasts history-window-shown.
  EXPECT_EQ(app.call("open_history_window"), Result(nullptr));
  FakeWindow* history = app.shell.window("history");
  ASSERT_NE(history, nullptr);
  EXPECT_TRUE(history->visible());
  EXPECT_TRUE(history->operations().empty());  // built visible: no show or focus request follows
  EXPECT_EQ(history->listener_count(), 1u);
  EXPECT_EQ(app.event_names(), (std::vector<std::string>{"history-window-hidden", "history-window-shown"}));
}

// Each shell operation that fails is reported with a prefix naming the window and the step, then
// the shell's message E. Every case gets a new app, so one failure cannot affect the next.
TEST(SecondaryWindows, ShellFailuresGiveTheirPrefixes) {
  struct Case {
    const char* window;
    const char* op;
    const char* command;
    json args;
    const char* expected;
  };
  const Case cases[] = {
      {"history", "show", "open_history_window", json::object(), "显示生成历史窗口失败: E"},
      {"history", "set_focus", "open_history_window", json::object(), "聚焦生成历史窗口失败: E"},
      {"history", "hide", "close_history_window", json::object(), "隐藏生成历史窗口失败: E"},
      {"retouch-editor", "show", "open_retouch_window", json{{"request", 1}, {"requestId", "r"}},
       "显示图片精修窗口失败: E"},
      {"retouch-editor", "set_focus", "open_retouch_window", json{{"request", 1}, {"requestId", "r"}},
       "聚焦图片精修窗口失败: E"},
      {"retouch-editor", "hide", "close_retouch_window", json{{"requestId", "r"}}, "隐藏图片精修窗口失败: E"},
      {"image-viewer-main", "show", "open_image_viewer_window", json{{"state", 1}, {"viewerId", "v"}},
       "显示图片查看窗口失败: E"},
      {"image-viewer-main", "hide", "close_image_viewer_window", json{{"viewerId", "v"}},
       "隐藏图片查看窗口失败: E"},
      {"main", "show", "focus_main_window", json::object(), "显示主窗口失败: E"},
      {"main", "unminimize", "focus_main_window", json::object(), "恢复主窗口失败: E"},
      {"main", "set_focus", "focus_main_window", json::object(), "聚焦主窗口失败: E"},
      {"main", "set_fullscreen", "set_window_fullscreen", json{{"fullscreen", true}}, "切换全屏失败: E"},
      {"main", "is_fullscreen", "get_window_fullscreen", json::object(), "读取全屏状态失败: E"},
  };
  for (const auto& c : cases) {
    test::ShellApp app;
    app.start();
    // set_failure makes only the named operation fail on that window.
    app.shell.window(c.window)->set_failure(c.op, "E");
    EXPECT_EQ(app.call(c.command, c.args), rejected(c.expected)) << c.command << " " << c.op;
    // A failed window request emits nothing.
    EXPECT_TRUE(app.shell.events().empty()) << c.command << " " << c.op;
  }
}

// When show fails, set_focus is never tried, so only show is recorded.
TEST(SecondaryWindows, FailedShowIsNotFollowedByFocus) {
  test::ShellApp app;
  app.start();
  app.shell.window("history")->set_failure("show", "E");
  EXPECT_FALSE(app.call("open_history_window").has_value());
  EXPECT_EQ(app.shell.window("history")->operations(), std::vector<std::string>{"show"});
}

// A failed emit of the history events is swallowed and the commands answer null. The retouch open,
// by contrast, reports the failed emit under its own prefix, yet the window was already shown.
TEST(SecondaryWindows, EmitFailuresOfTheHistoryEventsAreIgnored) {
  test::ShellApp app;
  app.start();
  // Marks the retouch page as loaded, so open_retouch_window emits at once instead of queueing.
  app.retouch_page_loaded();
  app.shell.set_emit_failure("emit failed");
  EXPECT_EQ(app.call("open_history_window"), Result(nullptr));
  EXPECT_EQ(app.call("close_history_window"), Result(nullptr));
  EXPECT_EQ(app.call("open_retouch_window", json{{"request", 1}, {"requestId", "r"}}),
            rejected("发送图片精修参数失败: emit failed"));
  EXPECT_TRUE(app.shell.window("retouch-editor")->visible());
}

// For these two windows the close is prevented and only hides, and unlike history no event is
// emitted.
TEST(SecondaryWindows, RetouchAndViewerCloseButtonsHideWithoutEvents) {
  test::ShellApp app;
  app.start();
  for (const char* label : {"retouch-editor", "image-viewer-main"}) {
    ASSERT_TRUE(app.shell.window(label)->show());
    EXPECT_FALSE(app.shell.request_close(label)) << label;
    EXPECT_FALSE(app.shell.window(label)->visible()) << label;
  }
  EXPECT_TRUE(app.shell.events().empty());
}

// With show false, an already visible viewer is hidden and the same window pointer is returned.
TEST(SecondaryWindows, EnsureWithShowFalseHidesAVisibleWindow) {
  test::ShellApp app;
  app.start();
  ASSERT_TRUE(app.shell.window("image-viewer-main")->show());
  auto window = ensure_image_viewer_window(app.shell, false);
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(*window, app.shell.window("image-viewer-main"));
  EXPECT_FALSE(app.shell.window("image-viewer-main")->visible());
}

TEST(RetouchWindow, RequestToAPreloadedPageGoesOutAtOnce) {
  test::ShellApp app;
  app.start();
  // The preloaded page has finished loading.
  app.retouch_page_loaded();

  const json request = {{"image", "a.png"}, {"strength", 0.5}};
  EXPECT_EQ(app.call("open_retouch_window", json{{"request", request}, {"requestId", "r-1"}}), Result(nullptr));
  FakeWindow* retouch = app.shell.window("retouch-editor");
  EXPECT_TRUE(retouch->visible());
  EXPECT_TRUE(retouch->focused());
  ASSERT_EQ(app.shell.events().size(), 1u);
  EXPECT_EQ(app.shell.events()[0].event, "retouch-window-open");
  // nlohmann::json keeps object keys sorted by default, so the dump is deterministic: request
  // first, then requestId.
  EXPECT_EQ(app.shell.events()[0].payload.dump(), R"({"request":{"image":"a.png","strength":0.5},"requestId":"r-1"})");

  // Close hides the window whatever the requestId is, and emits nothing.
  EXPECT_EQ(app.call("close_retouch_window", json{{"requestId", "whatever"}}), Result(nullptr));
  EXPECT_FALSE(retouch->visible());
  EXPECT_EQ(app.shell.events().size(), 1u);
}

TEST(RetouchWindow, RequestsToAPageStillLoadingWaitForIt) {
  test::ShellApp app;
  app.shell.set_create_failure("retouch-editor", "not now");
  testing::internal::CaptureStderr();
  app.start();
  (void)testing::internal::GetCapturedStderr();
  app.shell.set_create_failure("retouch-editor", std::nullopt);

  // The command builds the window; its page has no listener yet, so nothing is emitted now.
  EXPECT_EQ(app.call("open_retouch_window", json{{"request", nullptr}, {"requestId", "r-1"}}), Result(nullptr));
  // Both requests are kept in arrival order until the page loads.
  EXPECT_EQ(app.call("open_retouch_window", json{{"request", 2}, {"requestId", "r-2"}}), Result(nullptr));
  EXPECT_TRUE(app.shell.window("retouch-editor")->visible());
  EXPECT_TRUE(app.shell.events().empty());

  // Other events of the window do not release them; the page load does, once.
  ASSERT_TRUE(app.shell.send_event(kRetouchWindowLabel, WindowEventKind::Shown));
  EXPECT_TRUE(app.shell.events().empty());
  app.retouch_page_loaded();
  // The second load emits nothing more, because the queue was drained by the first.
  app.retouch_page_loaded();
  ASSERT_EQ(app.shell.events().size(), 2u);
  EXPECT_EQ(app.shell.events()[0].payload, (json{{"request", nullptr}, {"requestId", "r-1"}}));
  EXPECT_EQ(app.shell.events()[1].payload, (json{{"request", 2}, {"requestId", "r-2"}}));

  // From now on requests go out at once.
  EXPECT_EQ(app.call("open_retouch_window", json{{"request", 3}, {"requestId", "r-3"}}), Result(nullptr));
  // After the page has loaded, a request is emitted at once.
  EXPECT_EQ(app.shell.events().size(), 3u);
}

TEST(MainWindow, FocusShowsRestoresAndFocusesInOrder) {
  test::ShellApp app;
  app.start();
  FakeWindow* main = app.shell.window("main");
  ASSERT_TRUE(main->minimize());
  ASSERT_TRUE(main->hide());
  // Counting starts after the minimize and hide above, so only the command's own operations are
  // compared.
  const auto before = main->operations().size();
  EXPECT_EQ(app.call("focus_main_window"), Result(nullptr));
  EXPECT_EQ(std::vector<std::string>(main->operations().begin() + before, main->operations().end()),
            (std::vector<std::string>{"show", "unminimize", "set_focus"}));
  EXPECT_TRUE(main->visible() && !main->minimized() && main->focused());

  ASSERT_TRUE(main->destroy());
  // With main destroyed, the call made from history is rejected.
  EXPECT_EQ(app.call("focus_main_window", json::object(), "history"), rejected("主窗口不存在"));
}

// Both fullscreen commands act on the window named in the call, defaulting to main, and answer the
// resulting state. Main's list shows only the two set_fullscreen calls, so reads of the fullscreen
// state are not recorded as operations.
TEST(MainWindow, FullscreenActsOnTheCallingWindow) {
  test::ShellApp app;
  app.start();
  EXPECT_EQ(app.call("set_window_fullscreen", json{{"fullscreen", true}}, "image-viewer-main"), Result(true));
  EXPECT_TRUE(app.shell.window("image-viewer-main")->fullscreen());
  EXPECT_FALSE(app.shell.window("main")->fullscreen());
  EXPECT_EQ(app.call("get_window_fullscreen", json::object(), "image-viewer-main"), Result(true));
  EXPECT_EQ(app.call("get_window_fullscreen"), Result(false));
  EXPECT_EQ(app.call("set_window_fullscreen", json{{"fullscreen", true}}), Result(true));
  EXPECT_EQ(app.call("set_window_fullscreen", json{{"fullscreen", false}}), Result(false));
  EXPECT_EQ(app.shell.window("main")->operations(),
            (std::vector<std::string>{"set_fullscreen:true", "set_fullscreen:false"}));
}

}  // namespace
}  // namespace calvisk
