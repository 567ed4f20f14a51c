// What runs on after the page that sent it went, and what it may hold meanwhile: only what has begun runs
// on (a call still waiting for a thread or for its place in the generation queue is dropped, and nothing of
// it is sent), the calls that run on share one bounded slice of the process, so that a page reloading in a
// loop leaves the next page, other windows, a sign-in and a logout their own; and a newer sign-in
// overtakes the older ones instead of queueing behind them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/inotify.h>
#include <unistd.h>

#include "core/runtime.hpp"
#include "imagegen/imagegen_fixture.hpp"
#include "platform/pending_calls.hpp"
#include "session/session_store.hpp"
#include "shell/command_table.hpp"
#include "shell/order_keys.hpp"
#include "app_under_load.hpp"
#include "support/eventually.hpp"
#include "support/provider_task_peer.hpp"
#include "support/reply_hold.hpp"
#include "support/silent_host.hpp"

namespace calvisk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::eventually;
using test::Gate;

using Answers = std::vector<std::shared_ptr<const FakeAnswer>>;
using test::delivered;

std::size_t files_in(const fs::path& folder) {
  std::size_t count = 0;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) {
    count += entry.is_regular_file() && !entry.path().filename().string().starts_with(".");
  }
  return count;
}

// Generations wait for one of two places in the generation queue: those still waiting when their page
// reloads are dropped there, never reach the gateway and save nothing, and the new page's generation has
// the next place.
TEST(RunningOn, GenerationsWaitingInTheQueueAreDroppedWithTheirPage) {
  test::ImageGenFixture fx;
  test::ShellApp app;
  Runtime runtime;  // after the app: the bodies answer into it
  app.state.services.session = &fx.store;
  app.state.services.folders = &fx.folders;
  app.state.services.runtime = &runtime;
  fx.sign_in();
  app.start();
  test::ReplyHold hold(test::json_reply(200, test::b64_json_reply({test::png_image(640, 3)})));
  fx.gateway.script_answer("/v1/images/generations", hold.handler(), 6);
  const json request{{"request", fx.request("auto", "qwen-image", {{"model", "qwen-image"}})}};

  Answers old_page;
  for (int i = 0; i < 5; ++i) old_page.push_back(app.shell.invoke("main", "client_generate_image", request));
  ASSERT_TRUE(hold.wait_for_arrivals(2));
  app.shell.reload_page("main");
  auto fresh = app.shell.invoke("main", "client_generate_image", request);
  hold.release();
  app.wait_for([&] { return fresh->delivered; });
  EXPECT_TRUE(fresh->result.has_value()) << fresh->result.error();
  // The two that had begun ran to their end; the three behind them never went out.
  ASSERT_TRUE(eventually([&] { return files_in(fx.project()) == 3; })) << files_in(fx.project());
  EXPECT_EQ(hold.arrivals(), 3);
  app.shell.pump();
  EXPECT_TRUE(std::ranges::none_of(old_page, delivered)) << "an answer reached a page that is gone";
}

using RunningOnLoad = test::AppUnderLoad;

json registration_at(const std::string& base) {
  return json{{"request",
               {{"server_url", base}, {"invite_code", "i"}, {"username", "bob"}, {"email", "b@example.com"},
                {"password", "pw-2"}, {"confirm_password", "pw-2"}}}};
}

// Counts the opens of one file of a folder, as the system reports them.
class FileOpens {
 public:
  FileOpens(const fs::path& folder, std::string name) : name_(std::move(name)) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0) inotify_add_watch(fd_, folder.c_str(), IN_OPEN);
  }
  FileOpens(const FileOpens&) = delete;
  FileOpens& operator=(const FileOpens&) = delete;
  ~FileOpens() {
    if (fd_ >= 0) close(fd_);
  }
  bool watching() const { return fd_ >= 0; }
  // The opens reported since the last look.
  std::size_t taken() {
    std::size_t opens = 0;
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) return opens;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && name_ == event->name) ++opens;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  int fd_ = -1;
  std::string name_;
};

// Lane calls keep their turn when their page goes, so that what follows them on their key still follows:
// a save, which keeps the user's work, runs in its turn all the same, while the loads of the page, whose
// result lives only in their answer, run nothing when their turn comes and hold nothing meanwhile.
TEST_F(RunningOnLoad, ALaneCallStoppedWithItsPageRunsNothingWhenItsTurnComes) {
  Runtime runtime;
  auto pending = std::make_shared<PendingCalls>();
  use(runtime, *pending);
  const fs::path dir = home.root() / "proj";
  const auto project_args = [&](int version) {
    return json{{"request", {{"outputDir", dir.string()}, {"projectName", "客厅"}, {"project", {{"v", version}}}}}};
  };
  const json load{{"request", {{"outputDir", dir.string()}, {"projectName", "客厅"}}}};
  ASSERT_TRUE(app.call("zendur_save_project", project_args(1)).has_value());
  const fs::path folder = dir / "AI建模";
  FileOpens opens(folder, "project.json");
  ASSERT_TRUE(opens.watching());
  ASSERT_TRUE(app.call("zendur_load_project", load).has_value());
  const std::size_t per_load = opens.taken();
  ASSERT_GT(per_load, 0u);
  ASSERT_TRUE(app.call("zendur_save_project", project_args(1)).has_value());
  const std::size_t per_save = opens.taken();

  // Another job of the project's key holds it while the page sends its loads and a save, and reloads.
  Gate gate;
  test::OpenAtExit open{gate};
  runtime.keyed_lanes().submit([key = project_file_order(InvokePayload(load))] { return key; },
                               [&](KeyedLanes::Turn) { gate.wait(); });
  Answers loads;
  for (int i = 0; i < 50; ++i) loads.push_back(app.shell.invoke("main", "zendur_load_project", load));
  auto save = app.shell.invoke("main", "zendur_save_project", project_args(2));
  app.shell.reload_page("main");
  EXPECT_EQ(pending->pending("main"), 0u);
  EXPECT_EQ(pending->gone_pending(), 1u) << "only the save runs on";
  gate.release();

  // The new page's load comes after all of them on the key: it finds the save done.
  auto mine = app.call("zendur_load_project", load);
  ASSERT_TRUE(mine.has_value()) << mine.error();
  EXPECT_EQ((*mine)["project"]["v"], 2);
  EXPECT_EQ(opens.taken(), per_save + per_load) << "a load of the page that went ran";
  app.wait_for([&] { return pending->process_pending() == 0; });
  app.shell.pump();
  EXPECT_TRUE(std::ranges::none_of(loads, delivered));
  EXPECT_FALSE(save->delivered);
}

// Calls of a page that went, still waiting for a thread, are dropped at once: their shares come back,
// nothing of them is sent once a thread comes free, and the call sent after them runs first.
TEST_F(RunningOnLoad, CallsWaitingForAThreadAreDroppedWithTheirPage) {
  Runtime full(Runtime::Limits{.max_workers = 4, .command_threads = 4, .command_wait = 60s});
  auto pending = std::make_shared<PendingCalls>();
  use(full, *pending);
  Gate gate;
  test::OpenAtExit open{gate};
  for (int i = 0; i < 4; ++i) full.spawn_command(TaskContext::create(), [&] { gate.wait(); }, [](auto) {});
  test::ProviderTaskPeer provider;
  Answers waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(app.shell.invoke("main", "create_video_generation_task", test::creation_args(provider.root_url())));
  }
  ASSERT_EQ(full.waiting_commands(), 3u);
  EXPECT_EQ(pending->threads("main"), 3u);
  app.shell.reload_page("main");
  EXPECT_EQ(pending->process_pending(), 0u) << "a dropped call kept its share";
  app.wait_for([&] { return full.waiting_commands() == 0; });
  auto fresh = app.shell.invoke("main", "create_video_generation_task", test::creation_args(provider.root_url()));
  gate.release();
  app.wait_for([&] { return fresh->delivered; });
  EXPECT_TRUE(fresh->result.has_value()) << fresh->result.error();
  EXPECT_EQ(provider.requests().size(), 1u) << "a call of the page that went was sent";
  app.shell.pump();
  EXPECT_TRUE(std::ranges::none_of(waiting, delivered));
}

// A page that reloads over and over while its calls are held (task creations by a host that never
// answers, registrations at a service that never answers): the calls that had begun run on in the
// process's slice, which holds at most half the threads; the next page and another window are taken and
// answered, and a sign-in and a logout are answered, with every gone page's call still held.
TEST_F(RunningOnLoad, APageReloadingInALoopLeavesTheOthersTheirShare) {
  test::SilentHost silent;
  Runtime runtime(Runtime::Limits{.max_workers = 4, .command_threads = 16, .command_wait = 60s,
                                  .account_threads = 16});
  auto pending = std::make_shared<PendingCalls>();
  use(runtime, *pending);

  Answers held;
  std::size_t sent = 0;
  for (int reload = 0; reload < 5; ++reload) {
    std::size_t admitted = 0;
    for (int i = 0; i < 20; ++i) {
      held.push_back(app.shell.invoke("main", "create_video_generation_task", test::creation_args(silent.base_url())));
      held.push_back(app.shell.invoke("main", "client_register", registration_at(silent.base_url())));
    }
    admitted = pending->threads("main") + pending->account_calls("main");
    app.shell.pump();
    ASSERT_GT(admitted, 0u) << "reload " << reload << ": the page was refused everything: "
                            << (held.back()->delivered ? held.back()->result.error() : "")
                            << (held[held.size() - 2]->delivered ? held[held.size() - 2]->result.error() : "");
    sent += admitted;
    ASSERT_TRUE(silent.wait_for_arrivals(sent));
    app.shell.reload_page("main");
  }
  EXPECT_EQ(pending->gone_threads(), 8u);
  EXPECT_EQ(pending->gone_account_calls(), 6u);  // half of the twelve that calls not always taken may hold

  // The next page and the history window are taken and answered.
  test::ProviderTaskPeer provider;
  for (const char* window : {"main", "history"}) {
    auto created = app.call("create_video_generation_task", test::creation_args(provider.root_url()), window);
    EXPECT_TRUE(created.has_value()) << window << ": " << created.error();
    auto config = app.call("client_config", test::config_from(service.base_url()), window);
    EXPECT_TRUE(config.has_value()) << window << ": " << config.error();
  }
  // So are a sign-in and a logout, which tells the service.
  auto login = app.call("client_login", login_args());
  EXPECT_TRUE(login.has_value()) << login.error();
  EXPECT_EQ(app.call("client_logout"), test::Result(json::parse(R"({"data":{"released":true},"success":true})")));
  EXPECT_EQ(pending->gone_threads(), 8u) << "a call that ran on was stopped";

  silent.close();
  app.wait_for([&] { return pending->process_pending() == 0; });
  app.shell.pump();
  EXPECT_TRUE(std::ranges::none_of(held, [](const auto& answer) {
    return answer->delivered && answer->result.has_value();
  }));
}

// A sign-in storm holds one thread: each sign-in overtakes the ones accepted before it, which are answered
// "SESSION_CANCELLED" at once, waiting or under way; another window's account calls are answered
// meanwhile, and the newest sign-in is the one that stays.
TEST_F(RunningOnLoad, ANewerSignInOvertakesTheOlderOnes) {
  Runtime runtime(Runtime::Limits{.max_workers = 4, .command_threads = 16, .command_wait = 60s,
                                  .account_threads = 4});
  auto pending = std::make_shared<PendingCalls>();
  use(runtime, *pending);
  test::ReplyHold hold(test::json_reply(503, json::object()));
  service.server().route("POST", "/api/client/login", hold.handler());

  {
    // With every account thread taken, the sign-ins overtaken while they wait are answered there and then.
    Gate gate;
    test::OpenAtExit open{gate};
    for (int i = 0; i < 4; ++i) runtime.spawn_account_command(TaskContext::create(), [&] { gate.wait(); }, [](auto) {});
    Answers waiting;
    for (int i = 0; i < 3; ++i) waiting.push_back(app.shell.invoke("main", "client_login", login_args()));
    app.wait_for([&] { return waiting[0]->delivered && waiting[1]->delivered; });
    EXPECT_EQ(waiting[0]->result, test::rejected("SESSION_CANCELLED"));
    EXPECT_EQ(waiting[1]->result, test::rejected("SESSION_CANCELLED"));
    EXPECT_FALSE(waiting[2]->delivered);
  }

  // A storm of them, each sent while the window's reserve for sign-ins has room (the overtaken ones leave
  // it as they are answered).
  Answers storm;
  for (int i = 0; i < 200; ++i) {
    app.wait_for([&] { return pending->pending("main") < PendingCallLimits{}.always_calls; });
    storm.push_back(app.shell.invoke("main", "client_login", login_args()));
  }
  ASSERT_TRUE(hold.wait_for_arrivals(1));
  // Well within the sign-in's own 15 s limit: the one under way at the service was stopped, not timed out.
  ASSERT_TRUE(eventually(
      [&] {
        app.shell.pump();
        return std::count_if(storm.begin(), storm.end() - 1, delivered) == 199;
      },
      10s));
  for (auto it = storm.begin(); it != storm.end() - 1; ++it) {
    EXPECT_EQ((*it)->result, test::rejected("SESSION_CANCELLED"));
  }
  auto config = app.call("client_config", test::config_from(service.base_url()), "history");
  EXPECT_TRUE(config.has_value()) << config.error();
  EXPECT_FALSE(storm.back()->delivered);
  EXPECT_EQ(runtime.waiting_commands(), 0u);

  hold.release();
  app.wait_for([&] { return storm.back()->delivered; });
}

// A sign-in overtaken before its body began leaves the session alone: had it begun, it would have signed
// out the newer one, which stays signed in.
TEST_F(RunningOnLoad, ASignInOvertakenBeforeItsBodyBeganLeavesTheNewerSessionAlone) {
  Runtime runtime;
  auto pending = std::make_shared<PendingCalls>();
  use(runtime, *pending);
  const CommandRow* row = command_table().find("client_login");
  ASSERT_NE(row, nullptr);
  const CommandContext context{row->name, "main", app.state.services};
  auto older = TaskContext::create();
  row->accept(context, login_args(), *older);
  auto newer = app.call("client_login", login_args());
  ASSERT_TRUE(newer.has_value()) << newer.error();
  const auto signed_in = current_session_snapshot(app.store);
  ASSERT_TRUE(signed_in.has_value()) << signed_in.error();

  // The older one's body gets its thread only now.
  CommandResult result;
  {
    CurrentTaskScope scope(older.get());
    result = row->handler(context, login_args());
  }
  EXPECT_EQ(result, test::rejected("SESSION_CANCELLED"));
  const auto still = current_session_snapshot(app.store);
  ASSERT_TRUE(still.has_value()) << "the newer session was signed out: " << still.error();
  EXPECT_EQ(still->session_id, signed_in->session_id);
  EXPECT_TRUE(check_session_current(app.store, *signed_in).has_value());
}

// A logout has begun once it is taken: its page going at once, with every account thread busy, does not
// drop it, and the service is told once a thread comes free.
TEST_F(RunningOnLoad, ALogoutWhosePageWentTellsTheServiceOnceAThreadComes) {
  ASSERT_TRUE(app.call("client_login", login_args()).has_value());
  Runtime busy(Runtime::Limits{.max_workers = 4, .command_threads = 4, .command_wait = 60s, .account_threads = 2});
  auto pending = std::make_shared<PendingCalls>();
  use(busy, *pending);
  Gate gate;
  test::OpenAtExit open{gate};
  for (int i = 0; i < 2; ++i) busy.spawn_account_command(TaskContext::create(), [&] { gate.wait(); }, [](auto) {});
  auto logout = app.shell.invoke("main", "client_logout", json::object());
  app.shell.reload_page("main");
  EXPECT_FALSE(current_session_snapshot(app.store).has_value());
  gate.release();
  ASSERT_TRUE(eventually([&] { return service.requests("/api/client/sessions/logout").size() == 1; }));
  app.shell.pump();
  EXPECT_FALSE(logout->delivered);
}

}  // namespace
}  // namespace calvisk
