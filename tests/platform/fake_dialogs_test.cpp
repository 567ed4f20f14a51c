// The fake dialogs kept up for a test: their answers come back as the test gives them, or, modelling
// nested modal runs, only once every dialog opened after them has answered. A close answers unanswered.
#include <gtest/gtest.h>

#include <stop_token>
#include <string>
#include <vector>

#include "platform/fake/fake_dialogs.hpp"

namespace calvisk {
namespace {

TEST(FakeDialogs, HeldAnswersComeBackInTheirPlatformsOrder) {
  struct Case {
    FakeDialogs::Mode mode;
    std::vector<std::vector<std::string>> after_each_step;  // what came back, after each of the three steps
  };
  const Case cases[] = {
      {FakeDialogs::Mode::Held, {{"a:/a"}, {"a:/a", "b:closed"}, {"a:/a", "b:closed", "c:/c"}}},
      {FakeDialogs::Mode::Nested, {{}, {}, {"c:/c", "b:closed", "a:/a"}}},
  };
  for (const auto& c : cases) {
    FakeDialogs dialogs;
    dialogs.set_mode(c.mode);
    std::vector<std::string> back;
    auto record = [&back](std::string name) {
      return [&back, name](std::optional<std::filesystem::path> chosen) {
        back.push_back(name + ":" + (chosen ? chosen->string() : "closed"));
      };
    };
    std::stop_source page_b;
    dialogs.ask_save_file({}, {}, record("a"));
    dialogs.ask_open_file({}, page_b.get_token(), record("b"));
    dialogs.ask_folder({}, {}, record("c"));
    ASSERT_EQ(dialogs.held(), 3u);

    dialogs.answer_held(0, "/a");
    EXPECT_EQ(back, c.after_each_step[0]);
    page_b.request_stop();
    EXPECT_EQ(back, c.after_each_step[1]);
    EXPECT_EQ(dialogs.held(), 1u);
    dialogs.answer_held(0, "/c");
    EXPECT_EQ(back, c.after_each_step[2]);
    EXPECT_EQ(dialogs.held(), 0u);
    EXPECT_EQ(dialogs.closed(), 1);
  }
}

}  // namespace
}  // namespace calvisk
