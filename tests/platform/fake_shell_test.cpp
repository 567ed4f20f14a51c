/*
 * Checks the FakeShell and FakeWindow test doubles, and AssetScope. An invocation goes to the
 * handler, which may reply from any thread, but the answer is delivered only when the test calls
 * pump. Window events reach the shell-wide listeners before the window's own. Injected failures
 * come back as errors and leave state unchanged. run builds the startup windows, calls the setup
 * hook, then serves posted tasks until request_exit. The AssetScope fixture builds a temporary
 * tree with a symlink leading out of it, and checks what allows and locate accept.
 */
#include "platform/fake/fake_shell.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <random>
#include <thread>

namespace calvisk {
namespace {

namespace fs = std::filesystem;

// Builds a minimal window definition; only the label and visibility differ between tests.
WindowDef def_of(std::string label, bool visible = true) {
  WindowDef def;
  def.label = std::move(label);
  def.title = "t";
  def.visible = visible;
  return def;
}

TEST(FakeShell, AnswerFromWorkerArrivesOnlyWhenPumpedAndOnlyOnce) {
  FakeShell shell;
  std::thread worker;
  // The handler hands the reply to a worker thread. The first reply wins; the later reject and
  // reply both return false.
  shell.set_invoke_handler([&](Invocation call) {
    ASSERT_EQ(call.command, "echo");
    ASSERT_EQ(call.window_label, "main");
    worker = std::thread([call] {
      EXPECT_TRUE(call.reply.reply(std::get<nlohmann::json>(call.payload)));
      EXPECT_FALSE(call.reply.reject("late"));
      EXPECT_FALSE(call.reply.reply(1));
    });
  });
  auto answer = shell.invoke("main", "echo", nlohmann::json{{"a", 1}});
  // Joining first means the reply has already been sent. The undelivered state checked next is
  // therefore due to the missing pump, not to timing.
  worker.join();
  EXPECT_FALSE(answer->delivered);
  // pump returns how many answers it delivered: one here. deliveries stays at 1 even though three
  // replies were attempted.
  EXPECT_EQ(shell.pump(), 1u);
  ASSERT_TRUE(answer->delivered);
  EXPECT_EQ(answer->deliveries, 1);
  ASSERT_TRUE(answer->result);
  EXPECT_EQ(*answer->result, (nlohmann::json{{"a", 1}}));
}

TEST(FakeShell, AnswersKeepTheOrderOfTheirMembers) {
  FakeShell shell;
  shell.set_invoke_handler([](Invocation call) {
    // An ordered_json answer keeps its insertion order through delivery, as dump shows: second
    // before first, and z before a inside it.
    nlohmann::ordered_json answer;
    answer["second"] = 2;
    answer["first"] = {{"z", 1}, {"a", 0}};
    call.reply.reply(std::move(answer));
  });
  auto answer = shell.invoke("main", "ordered", nlohmann::json::object());
  shell.pump();
  ASSERT_TRUE(answer->result);
  EXPECT_EQ(answer->result->dump(), R"({"second":2,"first":{"z":1,"a":0}})");
}

TEST(FakeShell, WithoutHandlerEveryCommandIsNotFound) {
  FakeShell shell;
  // With no handler set, even a byte payload gets a not-found error naming the command. It is
  // delivered on pump like any other answer.
  auto answer = shell.invoke("main", "open_history_window", std::vector<std::uint8_t>{1, 2});
  shell.pump();
  ASSERT_TRUE(answer->delivered);
  ASSERT_FALSE(answer->result);
  EXPECT_EQ(answer->result.error(), "Command open_history_window not found");
}

TEST(FakeShell, CloseRequestCanBePreventedAndListenersSeeItInOrder) {
  FakeShell shell;
  std::vector<std::string> seen;
  shell.add_window_listener([&](Window& w, WindowEvent& ev) {
    if (ev.kind() == WindowEventKind::CloseRequested) seen.push_back("shell:" + w.label());
  });
  ASSERT_TRUE(shell.create_window(def_of("history")));
  ASSERT_TRUE(shell.create_window(def_of("other")));
  // This listener prevents the close and hides the window instead, so the window survives but is
  // no longer visible.
  shell.window("history")->add_listener([&](Window& w, WindowEvent& ev) {
    if (ev.kind() != WindowEventKind::CloseRequested) return;
    seen.push_back("window:" + w.label());
    ev.prevent();
    (void)w.hide();
  });

  // request_close returns false when a listener prevented it. The window's operations log records
  // the close request before the hide.
  EXPECT_FALSE(shell.request_close("history"));
  FakeWindow* history = shell.window("history");
  ASSERT_NE(history, nullptr);
  EXPECT_FALSE(history->visible());
  EXPECT_EQ(history->operations(), (std::vector<std::string>{"close", "hide"}));

  // Without prevention the window is destroyed and dropped from the shell. seen shows the shell
  // listener running before the window's own listener for each request.
  EXPECT_TRUE(shell.request_close("other"));
  EXPECT_EQ(shell.get_window("other"), nullptr);
  EXPECT_EQ(shell.windows().size(), 1u);
  EXPECT_EQ(seen, (std::vector<std::string>{"shell:history", "window:history", "shell:other"}));
  // A destroyed label can be built again.
  EXPECT_TRUE(shell.create_window(def_of("other")));
}

TEST(FakeShell, SentEventsReachOnlyThatWindowsListenersAfterTheShells) {
  FakeShell shell;
  std::vector<std::string> seen;
  shell.add_window_listener([&](Window& w, WindowEvent& ev) {
    if (ev.kind() == WindowEventKind::PageLoaded) seen.push_back("shell:" + w.label());
  });
  // retouch-editor starts hidden. An event sent to it reaches its listeners without showing it or
  // logging any operation.
  ASSERT_TRUE(shell.create_window(def_of("retouch-editor", false)));
  ASSERT_TRUE(shell.create_window(def_of("main")));
  for (const char* label : {"retouch-editor", "main"}) {
    shell.window(label)->add_listener([&](Window& w, WindowEvent& ev) {
      if (ev.kind() == WindowEventKind::PageLoaded) seen.push_back("window:" + w.label());
    });
  }

  EXPECT_TRUE(shell.send_event("retouch-editor", WindowEventKind::PageLoaded));
  EXPECT_EQ(seen, (std::vector<std::string>{"shell:retouch-editor", "window:retouch-editor"}));
  FakeWindow* retouch = shell.window("retouch-editor");
  EXPECT_FALSE(retouch->visible());
  EXPECT_TRUE(retouch->operations().empty());

  // A destroyed label takes no more events, and an unknown label is refused the same way, so seen
  // keeps its two entries.
  ASSERT_TRUE(retouch->destroy());
  EXPECT_FALSE(shell.send_event("retouch-editor", WindowEventKind::PageLoaded));
  EXPECT_FALSE(shell.send_event("nobody", WindowEventKind::Focused));
  EXPECT_EQ(seen.size(), 2u);
}

TEST(FakeShell, InjectedFailuresComeBackAsErrorsAndStateStays) {
  FakeShell shell;
  // The create failure is keyed by label, so main is still built afterwards.
  shell.set_create_failure("retouch-editor", "no display");
  auto built = shell.create_window(def_of("retouch-editor"));
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "no display");
  ASSERT_TRUE(shell.create_window(def_of("main")));
  EXPECT_FALSE(shell.create_window(def_of("main")));  // labels are unique

  FakeWindow* main = shell.window("main");
  ASSERT_NE(main, nullptr);
  // A failing set_fullscreen leaves fullscreen off but is still logged. operations therefore lists
  // both attempts, the refused one and the one that succeeded.
  main->set_failure("set_fullscreen", "refused");
  auto fs_result = main->set_fullscreen(true);
  ASSERT_FALSE(fs_result);
  EXPECT_EQ(fs_result.error(), "refused");
  EXPECT_FALSE(*main->is_fullscreen());
  main->set_failure("set_fullscreen", std::nullopt);
  EXPECT_TRUE(main->set_fullscreen(true));
  EXPECT_TRUE(*main->is_fullscreen());

  // An emit that fails is not recorded in events. The shell-wide emit has no target, while emit_to
  // records the window's label.
  shell.set_emit_failure("gone");
  EXPECT_FALSE(shell.emit("history-window-shown", nullptr));
  shell.set_emit_failure(std::nullopt);
  ASSERT_TRUE(shell.emit("history-window-shown", nullptr));
  ASSERT_TRUE(main->emit_to("only-main", {{"x", 1}}));
  ASSERT_EQ(shell.events().size(), 2u);
  EXPECT_FALSE(shell.events()[0].target);
  EXPECT_EQ(shell.events()[1].target, "main");
  EXPECT_EQ(main->operations(),
            (std::vector<std::string>{"set_fullscreen:true", "set_fullscreen:true", "emit_to:only-main"}));
}

TEST(FakeShell, RunBuildsStartupWindowsThenSetupThenServesPostsUntilExit) {
  FakeShell shell;
  shell.add_startup_window(def_of("main"));
  std::vector<std::string> order;
  std::thread worker;
  // The setup hook sees the one startup window already built. The worker posts from another
  // thread; the posted task runs inside run, and request_exit(7) makes run return 7.
  shell.set_setup_hook([&](Shell& s) {
    order.push_back("setup:" + std::to_string(s.windows().size()));
    worker = std::thread([&shell, &order] {
      shell.post([&shell, &order] {
        order.push_back("posted");
        shell.request_exit(7);
      });
    });
  });
  auto code = shell.run();
  worker.join();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 7);
  EXPECT_EQ(order, (std::vector<std::string>{"setup:1", "posted"}));
}

class AssetScopeTest : public ::testing::Test {
 protected:
  // Builds a tree with a random name: an allowed image folder with a subfolder file, a private
  // folder outside it, and link.png inside the tree pointing at private/secret.png.
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("calvisk-scope-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(root_ / "home" / "Documents" / "trelisk" / "image" / "sub");
    fs::create_directories(root_ / "data" / "app" / "generated");
    fs::create_directories(root_ / "home" / "private");
    touch(root_ / "home" / "Documents" / "trelisk" / "image" / "sub" / "a.png");
    touch(root_ / "home" / "private" / "secret.png");
    touch(root_ / "home" / "private" / "one.png");
    fs::create_symlink(root_ / "home" / "private" / "secret.png",
                       root_ / "home" / "Documents" / "trelisk" / "image" / "link.png");
  }
  // remove_all deletes link.png itself rather than following it; its target also lies under root_
  // and is removed there.
  void TearDown() override { fs::remove_all(root_); }
  static void touch(const fs::path& p) { std::ofstream(p) << "x"; }

  fs::path root_;
};

TEST_F(AssetScopeTest, TreesAndSingleFilesAfterResolvingThePath) {
  // The cases show which paths pass. trelisk/image under the documents folder is allowed, and so
  // are trelisk/image folders under other folder names in home, and files under app data. Paths
  // are resolved first, so a .. climb out of the tree, a link out of it, the tree folder itself
  // and relative paths are all refused.
  AssetScope scope(AssetFolders{root_ / "home" / "Documents", root_ / "home", root_ / "data" / "app"});
  const fs::path img = root_ / "home" / "Documents" / "trelisk" / "image";
  struct Case {
    fs::path path;
    bool allowed;
  } cases[] = {
      {img / "sub" / "a.png", true},
      {img / "not-yet-there.png", true},
      {root_ / "data" / "app" / "generated" / "x.png", true},
      {root_ / "home" / "文档" / "trelisk" / "image" / "y.png", true},
      {root_ / "home" / "OneDrive" / "文档" / "trelisk" / "image" / "y.png", true},
      {img, false},                                      // the tree itself is no file in it
      {img / ".." / ".." / ".." / "private" / "secret.png", false},
      {img / "link.png", false},                         // a link out of the tree
      {root_ / "home" / "private" / "one.png", false},
      {"relative/trelisk/image/a.png", false},
  };
  for (const auto& c : cases) EXPECT_EQ(scope.allows(c.path), c.allowed) << c.path;

  // allow_file adds one exact file. A path that resolves to it through . is allowed too, while its
  // sibling stays refused, and the pattern count rises to 7.
  scope.allow_file(root_ / "home" / "private" / "one.png");
  EXPECT_TRUE(scope.allows(root_ / "home" / "private" / "one.png"));
  EXPECT_TRUE(scope.allows(root_ / "home" / "private" / "." / "one.png"));
  EXPECT_FALSE(scope.allows(root_ / "home" / "private" / "secret.png"));
  EXPECT_EQ(scope.patterns().size(), 7u);
}

// Listings allow the same files over and over: each file is held once, and a path keeps the place it was
// first allowed with, as written or as it resolved then.
TEST_F(AssetScopeTest, AFileAllowedAgainIsHeldOnceAndFoundByEitherPath) {
  // Repeated allow_file calls with the file, the file through ., and the link collapse into two
  // patterns: one.png and the link's resolved target.
  AssetScope scope;
  const fs::path one = fs::canonical(root_ / "home" / "private" / "one.png");
  const fs::path secret = fs::canonical(root_ / "home" / "private" / "secret.png");
  const fs::path link = root_ / "home" / "Documents" / "trelisk" / "image" / "link.png";  // leads to secret.png
  for (int listing = 0; listing < 50; ++listing) {
    scope.allow_file(one);
    scope.allow_file(one.parent_path() / "." / one.filename());
    scope.allow_file(link);
  }
  EXPECT_EQ(scope.patterns(), (std::vector<std::string>{one.string(), secret.string()}));

  struct Case {
    fs::path asked;
    std::optional<fs::path> opened;  // the place as one path; none: not in the scope
  } cases[] = {
      {one, one},
      {one.parent_path() / "sub" / ".." / one.filename(), one},
      {link, secret},  // opened by the file it led to when it was allowed
      {secret, secret},
      {one.parent_path() / "two.png", std::nullopt},
      {"relative/one.png", std::nullopt},
  };
  // locate returns a base and a relative part. Joined, they give the file that will be opened: for
  // the link, that is the file the link pointed to when it was allowed.
  for (const auto& c : cases) {
    const auto place = scope.locate(c.asked);
    ASSERT_EQ(place.has_value(), c.opened.has_value()) << c.asked;
    if (place) {
      EXPECT_EQ(place->base / place->relative, *c.opened) << c.asked;
    }
  }

  // The link now leads elsewhere: its text still opens the file it was allowed as.
  fs::remove(link);
  fs::create_symlink(one, link);
  scope.allow_file(link);
  const auto place = scope.locate(link);
  ASSERT_TRUE(place.has_value());
  EXPECT_EQ(place->base / place->relative, secret);
  EXPECT_EQ(scope.patterns().size(), 2u);
}

}  // namespace
}  // namespace calvisk
