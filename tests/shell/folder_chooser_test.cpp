// The folder chooser as a page calls it (select_save_directory): shown from the main loop and answered
// through its response, whatever dialogs are up after it; closed unanswered when its page goes, its share
// of the window's bound back at once; never shown for a page already gone.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/fake/fake_dialogs.hpp"
#include "platform/pending_calls.hpp"
#include "shell/dispatcher.hpp"
#include "shell_app_fixture.hpp"

namespace calvisk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Result;

// The app with dialogs the test answers itself, and a window bound of one pending call, so that a call
// whose share did not come back keeps the next one out.
struct ChooserApp {
  ChooserApp() {
    dialogs.set_mode(FakeDialogs::Mode::Held);
    app.state.services.dialogs = &dialogs;
    app.state.services.pending_calls = pending.get();
    app.start();
  }

  std::shared_ptr<const FakeAnswer> choose_folder(const std::string& label = "main") {
    return app.shell.invoke(label, "select_save_directory", json::object());
  }
  // Waits for the answer of a chooser the test answered.
  Result answer_of(const std::shared_ptr<const FakeAnswer>& answer) {
    app.wait_for([&] { return answer->delivered; });
    EXPECT_EQ(answer->deliveries, 1);
    return answer->result;
  }

  std::shared_ptr<PendingCalls> pending = std::make_shared<PendingCalls>(PendingCallLimits{.calls = 1});
  FakeDialogs dialogs;
  test::ShellApp app;
};

TEST(FolderChooser, AnswersThroughItsResponseWhileTheWindowGoesOn) {
  ChooserApp c;
  for (const std::optional<fs::path>& chosen : {std::optional<fs::path>("/home/u/项目 一"), std::optional<fs::path>()}) {
    auto answer = c.choose_folder();
    c.app.wait_for([&] { return c.dialogs.held() == 1; });
    // The chooser is up and the main loop turns: another window's call is answered meanwhile.
    EXPECT_EQ(c.app.call("get_image_viewer_state", json{{"viewerId", "v"}}, "history"), Result(nullptr));
    c.app.shell.pump();
    EXPECT_FALSE(answer->delivered);
    c.dialogs.answer_held(0, chosen);
    EXPECT_EQ(c.answer_of(answer), chosen ? Result(chosen->string()) : Result(nullptr));
  }
  ASSERT_EQ(c.dialogs.folders().size(), 2u);
  EXPECT_EQ(c.dialogs.folders()[0].title, "选择项目保存路径");
  EXPECT_FALSE(c.dialogs.folders()[0].start_folder.has_value());
  EXPECT_EQ(c.pending->pending("main"), 0u);
}

// A folder chosen while a chooser opened after it is still up is answered at once; the later one answers
// when it is answered.
TEST(FolderChooser, AFolderChosenWhileALaterDialogIsUpIsAnsweredAtOnce) {
  ChooserApp c;
  auto first = c.choose_folder("main");
  c.app.wait_for([&] { return c.dialogs.held() == 1; });
  auto later = c.choose_folder("history");
  c.app.wait_for([&] { return c.dialogs.held() == 2; });
  c.dialogs.answer_held(0, fs::path("/first"));
  EXPECT_EQ(c.answer_of(first), Result("/first"));
  c.app.shell.pump();
  EXPECT_FALSE(later->delivered);
  EXPECT_EQ(c.dialogs.held(), 1u) << "the later chooser is still up";
  c.dialogs.answer_held(0, fs::path("/later"));
  EXPECT_EQ(c.answer_of(later), Result("/later"));
}

// The page goes with its chooser up: the chooser closes unanswered, nothing reaches the gone page, and the
// call's share is back at once, so that the next page's chooser is taken at a bound of one call.
TEST(FolderChooser, APageThatGoesClosesItsChooserUnanswered) {
  ChooserApp c;
  auto old = c.choose_folder();
  c.app.wait_for([&] { return c.dialogs.held() == 1; });
  c.app.shell.reload_page("main");
  EXPECT_EQ(c.dialogs.closed(), 1);
  EXPECT_EQ(c.dialogs.held(), 0u) << "the gone page's chooser is still up";
  EXPECT_EQ(c.pending->pending("main"), 0u);
  EXPECT_EQ(c.pending->gone_pending(), 0u);

  auto next = c.choose_folder();
  c.app.wait_for([&] { return c.dialogs.held() == 1 || next->delivered; });
  ASSERT_FALSE(next->delivered) << next->result.error();
  c.dialogs.answer_held(0, fs::path("/next"));
  EXPECT_EQ(c.answer_of(next), Result("/next"));
  c.app.shell.pump();
  EXPECT_FALSE(old->delivered);
  EXPECT_EQ(c.dialogs.folders().size(), 2u);
}

// The page goes after its call was taken and before the chooser could be shown (that happens on the main
// loop, which has not turned yet): the call is answered (for nobody) and no chooser is ever asked for.
TEST(FolderChooser, AChooserOfAPageAlreadyGoneIsNeverShown) {
  ChooserApp c;
  std::optional<CommandResult> answered;
  CommandInvocation call{"select_save_directory", json::object(), "main",
                         [&](CommandResult result) { answered = std::move(result); }, c.app.shell.page("main")};
  ASSERT_TRUE(invoke_handler(call, c.app.state.services));
  c.app.shell.reload_page("main");
  c.app.wait_for([&] { return answered.has_value(); });
  ASSERT_TRUE(answered.has_value());
  EXPECT_FALSE(answered->has_value()) << "answered as if chosen";
  EXPECT_TRUE(c.dialogs.folders().empty()) << "a chooser was asked for a page already gone";
  EXPECT_EQ(c.dialogs.closed(), 0);
  EXPECT_EQ(c.pending->pending("main"), 0u);
}

}  // namespace
}  // namespace calvisk
