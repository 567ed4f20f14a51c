// The image-viewer state store and its three commands, through the dispatcher on the fake shell.
#include <gtest/gtest.h>

#include "shell_app_fixture.hpp"

namespace calvisk {
namespace {

using nlohmann::json;
using test::Result;
using test::rejected;

// Fetches the stored state for an id through the dispatcher, passing "image-viewer-main" as the
// third argument. A failed call is flagged by EXPECT_TRUE and then yields the string "failed", so
// the caller's comparison against any expected state fails as well.
json get_state(test::ShellApp& app, const std::string& id) {
  auto answer = app.call("get_image_viewer_state", json{{"viewerId", id}}, "image-viewer-main");
  EXPECT_TRUE(answer.has_value()) << id;
  return answer.value_or(json("failed"));
}

TEST(ImageViewerState, ViewerKeys) {
  const std::pair<std::string, std::string> cases[] = {
      {"shared", "shared"},
      {"a b/c#d", "abcd"},
      {"view-1_X", "view-1_X"},
      {"", "viewer-1700000000123"},
      {"  !!", "viewer-1700000000123"},
      {"查看器", "viewer-1700000000123"},
      {std::string(100, 'a'), std::string(80, 'a')},
  };
  // Keys keep letters, digits, '-' and '_' and drop every other character, so "a b/c#d" becomes
  // "abcd". An id with nothing left, such as "", "  !!" or the CJK one, falls back to "viewer-"
  // plus the timestamp. Longer ids are cut, so 100 'a's give 80.
  for (const auto& [id, key] : cases) EXPECT_EQ(viewer_state_key(id, 1700000000123), key) << id;
  // A negative timestamp does not appear in the fallback key: -5 gives "viewer-0".
  EXPECT_EQ(viewer_state_key("", -5), "viewer-0");
}

TEST(ImageViewerState, OpenStoresUnderSharedWhateverTheId) {
  test::ShellApp app;
  app.start();
  const json state = {{"images", {"a.png", "b.png"}}, {"index", 1}, {"title", "对比"}};
  // The viewerId "abc" plays no part in where the state goes. The call shows and focuses the
  // window and emits exactly one "image-viewer-refresh" with a null payload.
  EXPECT_EQ(app.call("open_image_viewer_window", json{{"state", state}, {"viewerId", "abc"}}), Result(nullptr));
  EXPECT_TRUE(app.shell.window("image-viewer-main")->visible());
  EXPECT_TRUE(app.shell.window("image-viewer-main")->focused());
  EXPECT_EQ(app.event_names(), std::vector<std::string>{"image-viewer-refresh"});
  EXPECT_TRUE(app.shell.events()[0].payload.is_null());

  EXPECT_EQ(get_state(app, "shared"), state);
  // Only the exact key "shared" finds the state; "Shared" differs by case. A lookup that finds
  // nothing answers JSON null rather than failing.
  for (const char* id : {"abc", "", "查看器", "Shared"}) EXPECT_EQ(get_state(app, id), json()) << id;

  // The close button hides the window but keeps the state; the command drops it.
  EXPECT_FALSE(app.shell.request_close("image-viewer-main"));
  // request_close returning false means the window object survives, and the stored state is
  // untouched.
  EXPECT_EQ(get_state(app, "shared"), state);
  // Any viewerId drops the "shared" entry. Closing emits no event, so the event list still holds
  // only the first refresh.
  EXPECT_EQ(app.call("close_image_viewer_window", json{{"viewerId", "anything"}}), Result(nullptr));
  EXPECT_FALSE(app.shell.window("image-viewer-main")->visible());
  EXPECT_EQ(get_state(app, "shared"), json());
  EXPECT_EQ(app.event_names(), std::vector<std::string>{"image-viewer-refresh"});

  // Null is a state like any other.
  EXPECT_EQ(app.call("open_image_viewer_window", json{{"state", nullptr}, {"viewerId", "shared"}}), Result(nullptr));
  // get_state cannot tell a stored null from a missing entry, so the map is inspected directly
  // below.
  EXPECT_EQ(get_state(app, "shared"), json());
  // lock() yields an optional guard; it is empty only when the lock is broken, as in BrokenLock.
  // Exactly one key remains, because the close above removed the earlier entry.
  auto guard = app.viewer_states.states().lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ((**guard).size(), 1u);
  EXPECT_TRUE((**guard).at("shared").is_null());
}

TEST(ImageViewerState, FailuresAfterStoringKeepTheState) {
  test::ShellApp app;
  app.start();
  // With emitting set to fail, the open is rejected with the refresh text followed by the error.
  // The window is nonetheless visible and the state stored.
  app.shell.set_emit_failure("E");
  EXPECT_EQ(app.call("open_image_viewer_window", json{{"state", 1}, {"viewerId", "v"}}),
            rejected("刷新图片查看窗口失败: E"));
  EXPECT_TRUE(app.shell.window("image-viewer-main")->visible());
  EXPECT_EQ(get_state(app, "shared"), json(1));

  app.shell.set_emit_failure(std::nullopt);
  // A failing show still leaves state 2 stored, so the store is written before the window is
  // shown.
  app.shell.window("image-viewer-main")->set_failure("show", "S");
  EXPECT_EQ(app.call("open_image_viewer_window", json{{"state", 2}, {"viewerId", "v"}}),
            rejected("显示图片查看窗口失败: S"));
  EXPECT_EQ(get_state(app, "shared"), json(2));
  app.shell.window("image-viewer-main")->set_failure("hide", "H");
  // A failing hide is reported, yet the entry is already gone: the removal comes before hiding.
  EXPECT_EQ(app.call("close_image_viewer_window", json{{"viewerId", "v"}}), rejected("隐藏图片查看窗口失败: H"));
  EXPECT_EQ(get_state(app, "shared"), json());
}

TEST(ImageViewerState, BrokenLock) {
  test::ShellApp app;
  app.start();
  ASSERT_EQ(app.call("open_image_viewer_window", json{{"state", 1}, {"viewerId", "v"}}), Result(nullptr));
  ASSERT_TRUE(app.shell.window("image-viewer-main")->hide());
  app.shell.clear_events();
  // From here every lock attempt on the state store fails.
  app.viewer_states.states().break_for_test();

  // Open stops at the lock: no window change and no event follow.
  EXPECT_EQ(app.call("open_image_viewer_window", json{{"state", 2}, {"viewerId", "v"}}),
            rejected("图片查看状态锁定失败"));
  EXPECT_FALSE(app.shell.window("image-viewer-main")->visible());  // the window was not touched
  EXPECT_TRUE(app.shell.events().empty());
  // Reads fail with their own text for any id, including "", which would otherwise fall back to a
  // generated key.
  EXPECT_EQ(app.call("get_image_viewer_state", json{{"viewerId", "shared"}}), rejected("图片查看状态读取失败"));
  EXPECT_EQ(app.call("get_image_viewer_state", json{{"viewerId", ""}}), rejected("图片查看状态读取失败"));

  // Closing skips the removal but still hides the window.
  ASSERT_TRUE(app.shell.window("image-viewer-main")->show());
  // A lock failure during close is not reported; the call still succeeds.
  EXPECT_EQ(app.call("close_image_viewer_window", json{{"viewerId", "v"}}), Result(nullptr));
  EXPECT_FALSE(app.shell.window("image-viewer-main")->visible());
}

TEST(ImageViewerState, OpenBuildsAMissingViewer) {
  test::ShellApp app;
  // start() preloads the viewer window. A creation failure there is only written to stderr and
  // does not stop start().
  app.shell.set_create_failure("image-viewer-main", "later");
  testing::internal::CaptureStderr();
  app.start();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "preload image viewer window failed: 打开图片查看窗口失败: later\n");
  // Open tries to create the window again and reports the creation error under the open text.
  EXPECT_EQ(app.call("open_image_viewer_window", json{{"state", 1}, {"viewerId", "v"}}),
            rejected("打开图片查看窗口失败: later"));
  // Close succeeds even though there is no window to hide.
  EXPECT_EQ(app.call("close_image_viewer_window", json{{"viewerId", "v"}}), Result(nullptr));
  app.shell.set_create_failure("image-viewer-main", std::nullopt);
  // Once creation works, open builds the missing window and shows it.
  EXPECT_EQ(app.call("open_image_viewer_window", json{{"state", 1}, {"viewerId", "v"}}), Result(nullptr));
  ASSERT_NE(app.shell.window("image-viewer-main"), nullptr);
  EXPECT_TRUE(app.shell.window("image-viewer-main")->visible());
}

}  // namespace
}  // namespace calvisk
