// The dispatcher through the fake shell: names, argument failures by kind, byte payloads, async answers.
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/opener.hpp"
#include "shell_app_fixture.hpp"

namespace calvisk {
namespace {

using nlohmann::json;
using test::Result;
using test::rejected;

// Each name is a near miss: a changed letter case, a trailing space or newline, the empty string,
// or a longer or shorter name. Every one must be refused with the name copied unchanged into the
// text, so lookup is expected to match byte for byte, and no event may be emitted.
TEST(Dispatcher, UnknownNamesAreRejectedWithTheNameAsSent) {
  test::ShellApp app;
  app.start();
  // Declared as std::string so that "Command " + name builds the expected text, with any trailing
  // space or newline kept inside it.
  for (const std::string name : {"client_Login", "client_login ", "Open_history_window", "open_history_window\n",
                                 "", "no_such_command", "client_update", "client_update_Cancel", "open"}) {
    // Cleared for each name, so the emptiness check below sees only this call's events.
    app.shell.clear_events();
    EXPECT_EQ(app.call(name), rejected("Command " + name + " not found")) << name;
    EXPECT_TRUE(app.shell.events().empty()) << name;
  }
}

// Every failure has the shape "invalid args `<key>` for command `<command>`: <reason>". The reason
// is a missing key, the JSON type and value that came instead of the one expected, or a byte
// payload where a keyed value was needed.
TEST(Dispatcher, ArgumentFailuresByKind) {
  test::ShellApp app;
  app.start();
  // Three arbitrary bytes: only the fact that the payload is bytes matters, not what they hold.
  const std::vector<std::uint8_t> bytes = {1, 2, 3};
  struct Case {
    const char* command;
    calvisk::InvokePayload payload;
    std::string expected;
  };
  // Keys match case-sensitively, so "requestid" counts as missing. An array or null payload
  // reports its first key as missing. The first key that fails is the one named:
  // open_retouch_window reads requestId before request, and open_image_viewer_window takes any
  // value for state but stops at an array viewerId.
  const Case cases[] = {
      // text
      {"close_retouch_window", json::object(),
       "invalid args `requestId` for command `close_retouch_window`: command close_retouch_window missing "
       "required key requestId"},
      {"close_retouch_window", json{{"requestId", 5}},
       "invalid args `requestId` for command `close_retouch_window`: invalid type: integer `5`, expected a "
       "string"},
      {"close_retouch_window", json{{"requestId", nullptr}},
       "invalid args `requestId` for command `close_retouch_window`: invalid type: null, expected a string"},
      {"open_retouch_window", json{{"requestid", "r"}, {"request", 1}},
       "invalid args `requestId` for command `open_retouch_window`: command open_retouch_window missing "
       "required key requestId"},
      // the payload is not an object
      {"get_image_viewer_state", json::array({"shared"}),
       "invalid args `viewerId` for command `get_image_viewer_state`: command get_image_viewer_state missing "
       "required key viewerId"},
      {"get_image_viewer_state", json(nullptr),
       "invalid args `viewerId` for command `get_image_viewer_state`: command get_image_viewer_state missing "
       "required key viewerId"},
      // boolean
      {"set_window_fullscreen", json{{"fullscreen", "true"}},
       "invalid args `fullscreen` for command `set_window_fullscreen`: invalid type: string \"true\", expected "
       "a boolean"},
      {"set_window_fullscreen", json{{"fullscreen", 1}},
       "invalid args `fullscreen` for command `set_window_fullscreen`: invalid type: integer `1`, expected a "
       "boolean"},
      {"set_window_fullscreen", json{{"fullscreen", nullptr}},
       "invalid args `fullscreen` for command `set_window_fullscreen`: invalid type: null, expected a boolean"},
      // any JSON value: only absence fails; the first failing key stops the reading
      {"open_retouch_window", json{{"requestId", "r-1"}},
       "invalid args `request` for command `open_retouch_window`: command open_retouch_window missing required "
       "key request"},
      {"open_image_viewer_window", json{{"state", 1}, {"viewerId", json::array()}},
       "invalid args `viewerId` for command `open_image_viewer_window`: invalid type: sequence, expected a "
       "string"},
      // record
      {"client_login", json::object(),
       "invalid args `request` for command `client_login`: command client_login missing required key request"},
      {"client_status", json{{"request", "x"}},
       "invalid args `request` for command `client_status`: invalid type: string \"x\", expected struct "
       "ClientStatusRequest"},
      // bytes
      {"set_window_fullscreen", bytes,
       "invalid args `fullscreen` for command `set_window_fullscreen`: command set_window_fullscreen expected a "
       "value for key fullscreen but the IPC call used a bytes payload"},
      {"open_external_url", bytes,
       "invalid args `url` for command `open_external_url`: command open_external_url expected a value for key "
       "url but the IPC call used a bytes payload"},
  };
  for (const auto& c : cases) {
    app.shell.clear_events();
    EXPECT_EQ(app.call(c.command, c.payload), rejected(c.expected)) << c.command;
    // The body did not run: no window changed, nothing was emitted.
    EXPECT_TRUE(app.shell.events().empty()) << c.command;
    // Both windows start out not fullscreen and hidden. A body of set_window_fullscreen or of a
    // retouch command that ran in spite of the failure would show here.
    EXPECT_FALSE(app.shell.window("main")->fullscreen());
    EXPECT_FALSE(app.shell.window("retouch-editor")->visible());
  }
  // No address reached the opener, so the open_external_url body never ran for the byte payload.
  EXPECT_TRUE(app.opener.targets().empty());
}

TEST(Dispatcher, NullWhereAcceptedAndIgnoredKeys) {
  test::ShellApp app;
  app.start();
  app.retouch_page_loaded();
  // Any JSON value takes null; "app" and unknown keys are ignored.
  EXPECT_EQ(app.call("open_retouch_window", json{{"app", 1}, {"extra", true}, {"request", nullptr}, {"requestId", "r"}}),
            Result(nullptr));
  // Guards back() below against an empty event list.
  ASSERT_FALSE(app.shell.events().empty());
  // The emitted payload holds only the two declared keys, with request still null: "app" and
  // "extra" are dropped before the body sees the arguments.
  EXPECT_EQ(app.shell.events().back().payload, (json{{"request", nullptr}, {"requestId", "r"}}));
  // Null passes the argument reader for payload. The body then refuses it with the same text as a
  // blank file path in the drag-payload tests.
  EXPECT_EQ(app.call("set_history_drag_payload", json{{"payload", nullptr}}),
            rejected("生成历史图片路径不能为空"));
}

// Commands that read no keys take any payload, bytes included. The drag slot is still empty and
// the main window not fullscreen, which gives the two fixed answers.
TEST(Dispatcher, CommandsWithoutArgumentsRunOnAnyPayload) {
  test::ShellApp app;
  app.start();
  const std::vector<std::uint8_t> bytes = {0xff};
  for (calvisk::InvokePayload payload : {calvisk::InvokePayload(bytes), calvisk::InvokePayload(json(nullptr)),
                                         calvisk::InvokePayload(json::array()), calvisk::InvokePayload(json(7))}) {
    EXPECT_EQ(app.call("get_history_drag_payload", payload), Result(nullptr));
    EXPECT_EQ(app.call("get_window_fullscreen", payload), Result(false));
  }
}

// An opener whose opens wait until the test lets them go, one target at a time.
class GatedOpener final : public Opener {
 public:
  // Counts itself as waiting and wakes wait_for_waiting, then blocks until its own target is
  // released. Several opens can therefore be held at once and let go in any order. A released
  // target containing "boom" throws instead of returning, which reaches the dispatcher's exception
  // path. The wait releases the lock, so release() can run meanwhile.
  std::expected<void, std::string> open(const std::string& target) override {
    std::unique_lock lock(mutex_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_.contains(target); });
    if (target.find("boom") != std::string::npos) throw std::runtime_error("launcher exploded");
    return {};
  }
  // Blocks until at least n opens have arrived. waiting_ only grows, so it counts arrivals, not
  // opens still held.
  void wait_for_waiting(int n) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return waiting_ >= n; });
  }
  // A target may be released before its open arrives; that open then passes its wait at once.
  // notify_all wakes every held open, and each one rechecks only its own target.
  void release(const std::string& target) {
    std::lock_guard lock(mutex_);
    released_[target] = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int waiting_ = 0;
  // Used as a set: a present key means released, and the value is always true.
  std::map<std::string, bool> released_;
};

TEST(Dispatcher, AsyncCallsAreAnsweredInTheOrderTheyFinish) {
  test::ShellApp app;
  GatedOpener opener;
  app.state.services.opener = &opener;
  app.start();
  // invoke returns the answer handle at once, unlike app.call, so two calls can be in flight
  // together.
  auto first = app.shell.invoke("main", "open_external_url", json{{"url", "https://a.example/"}});
  auto second = app.shell.invoke("main", "open_external_url", json{{"url", "https://b.example/"}});
  // Both are running at once; the handler returned without answering.
  opener.wait_for_waiting(2);
  // Turning the main loop delivers nothing yet: the handler returned without an answer and both
  // bodies are still held.
  app.shell.pump();
  EXPECT_FALSE(first->delivered);
  EXPECT_FALSE(second->delivered);

  // The second address is released first, to show that answers follow the order of completion, not
  // the order of calls.
  opener.release("https://b.example/");
  app.wait_for([&] { return second->delivered; });
  EXPECT_FALSE(first->delivered);
  EXPECT_EQ(second->result, Result(nullptr));

  opener.release("https://a.example/");
  app.wait_for([&] { return first->delivered; });
  EXPECT_EQ(first->result, Result(nullptr));
  // Each answer was delivered exactly once, though both went through the same loop turns.
  EXPECT_EQ(first->deliveries, 1);
  EXPECT_EQ(second->deliveries, 1);
}

TEST(Dispatcher, AnExceptionInAnAsyncBodyIsAnsweredAsItsText) {
  test::ShellApp app;
  GatedOpener opener;
  app.state.services.opener = &opener;
  app.start();
  // Released before the call, so the open throws as soon as it arrives. app.call waits for the
  // answer and would otherwise never return.
  opener.release("https://boom.example/");
  // The exception is expected to be logged as a single line on stderr that holds its message.
  testing::internal::CaptureStderr();
  const auto answer = app.call("open_external_url", json{{"url", "https://boom.example/"}});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer, rejected("launcher exploded"));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("launcher exploded"), std::string::npos) << err;
}

}  // namespace
}  // namespace calvisk
