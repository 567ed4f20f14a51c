// Commands under load through the dispatcher: a command answers for the session it was sent in however
// long it waited for its turn, a flood of calls held by a silent host holds up no other call, of the same
// command or another, and a page past its bound on pending calls is refused at once while what it has
// pending goes on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "modeling/modeling_state.hpp"
#include "platform/fake/fake_data_protection.hpp"
#include "platform/fake/fake_dialogs.hpp"
#include "platform/fake/temp_home.hpp"
#include "session/session_scope.hpp"
#include "session/session_test_support.hpp"
#include "session/sign_in.hpp"
#include "shell/command_table.hpp"
#include "platform/pending_calls.hpp"
#include "app_under_load.hpp"
#include "support/account_service.hpp"
#include "support/eventually.hpp"
#include "support/provider_task_peer.hpp"
#include "support/reply_hold.hpp"
#include "support/silent_host.hpp"
#include "support/test_server.hpp"

namespace calvisk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::eventually;
using test::Gate;
using test::config_from;
using test::creation_to;
using test::delivered;

constexpr const char* kSignedOut = "登录会话已失效，请重新登录";

// One call through the dispatcher, answered on a worker.
struct Pending {
  std::mutex mutex;
  std::optional<CommandResult> result;

  bool answered() {
    std::lock_guard lock(mutex);
    return result.has_value();
  }
  // The answer as a text: the value's dump or the error.
  std::string text() {
    std::lock_guard lock(mutex);
    if (!result) return "(no answer)";
    return *result ? (*result)->dump() : result->error();
  }
};

std::shared_ptr<Pending> send(const CommandTable& table, const CommandServices& services, std::string name,
                              json payload = json::object()) {
  auto pending = std::make_shared<Pending>();
  CommandInvocation call{std::move(name), std::move(payload), "main", [pending](CommandResult result) {
                           std::lock_guard lock(pending->mutex);
                           pending->result = std::move(result);
                         }};
  EXPECT_TRUE(invoke_handler(call, services, table));
  return pending;
}

// One account-bound command whose body notes the session it ran under, on a runtime whose command threads
// are all taken, until the gate opens, by work that is no page's call: its calls wait for a thread.
class BoundProbe {
 public:
  explicit BoundProbe(SessionStore& store) : store_(store) {
    services.session = &store;
    services.runtime = &runtime;
    for (std::size_t i = 0; i < kThreads; ++i) {
      runtime.spawn_command(TaskContext::create(), [this] { gate.wait(); }, [](auto) {});
    }
  }
  ~BoundProbe() { gate.release(); }

  CommandTable table() {
    return CommandTable({{"bound_probe", CommandKind::Async,
                          [this](const CommandContext& c, const InvokePayload&) -> CommandResult {
                            auto answer = run_in_session(*c.services.session, [this] {
                              auto seen = current_session_snapshot(store_);
                              std::lock_guard lock(mutex);
                              ran_under.push_back(seen ? seen->session_id : seen.error());
                              return std::expected<json, std::string>("ran");
                            });
                            if (!answer) return std::unexpected(answer.error());
                            return CommandResult(*answer);
                          },
                          CommandSession::Bound}});
  }

  std::vector<std::string> runs() {
    std::lock_guard lock(mutex);
    return ran_under;
  }

  static constexpr std::size_t kThreads = 4;  // a page may wait for three of them
  Gate gate;
  CommandServices services;
  std::mutex mutex;
  std::vector<std::string> ran_under;
  Runtime runtime{Runtime::Limits{.max_workers = 4, .command_threads = kThreads, .command_wait = 60s}};

 private:
  SessionStore& store_;
};

// The session a call belongs to is the one it was sent in: one that ended while the call waited for a
// thread answers it there and then, without waiting for the thread.
TEST(DispatcherLoad, AQueuedCommandAnswersForTheSessionItWasSentIn) {
  SessionStore store;
  test::sign_in_by_hand(store, "s-1");
  BoundProbe probe(store);
  const CommandTable table = probe.table();

  auto sent_in_first = send(table, probe.services, "bound_probe");
  reset_session_store(store);  // a logout
  auto sent_signed_out = send(table, probe.services, "bound_probe");
  test::sign_in_by_hand(store, "s-2");  // and a new sign-in, all while the calls wait their turn
  auto sent_in_second = send(table, probe.services, "bound_probe");
  ASSERT_TRUE(eventually([&] { return sent_in_first->answered() && sent_signed_out->answered(); }));
  EXPECT_EQ(sent_in_first->text(), "SESSION_CANCELLED");
  EXPECT_EQ(sent_signed_out->text(), kSignedOut);
  EXPECT_FALSE(sent_in_second->answered()) << "a call of the current session did not wait for its thread";
  EXPECT_EQ(probe.runtime.waiting_commands(), 1u);

  probe.gate.release();
  ASSERT_TRUE(eventually([&] { return sent_in_second->answered(); }));
  EXPECT_EQ(sent_in_second->text(), "\"ran\"");
  // Only the call sent in the second session ran, and under that session.
  EXPECT_EQ(probe.runs(), std::vector<std::string>{"s-2"});
}

TEST(DispatcherLoad, ALeaseThatRanOutWhileTheCallWaitedEndsTheSession) {
  ManualClock clock;
  SessionStore store(clock);
  test::RecordedEvents events;
  store.set_event_sink(events.sink());
  test::sign_in_by_hand(store, "s-1", 10s);
  BoundProbe probe(store);
  const CommandTable table = probe.table();

  auto waiting = send(table, probe.services, "bound_probe");
  clock.advance(11s);

  // Found out while it waits for its thread, which it never gets.
  ASSERT_TRUE(eventually([&] { return waiting->answered(); }));
  EXPECT_EQ(waiting->text(), "SESSION_EXPIRED");
  EXPECT_TRUE(probe.runs().empty());
  ASSERT_EQ(events.payloads().size(), 1u);
  EXPECT_EQ(events.payloads()[0]["status"], "expired");
  EXPECT_EQ(current_session_snapshot(store).error(), kSignedOut);
}

// The commands whose bodies run in the session they were sent in.
constexpr std::string_view kAccountBound[] = {
    "client_latency", "client_status", "client_models", "client_generate_image", "client_analyze_style",
    "video_local_tasks", "create_grok_video_generation_task", "get_grok_video_generation_task",
    "create_h3_video_generation_task", "get_h3_video_generation_task", "create_newdance_video_generation_task",
    "get_newdance_video_generation_task", "submit_saved_seedance_task", "zendur_chat_completion"};

TEST(DispatcherLoad, TheFourteenAccountBoundCommandsAndNoOthersAreBound) {
  std::size_t bound = 0;
  for (const CommandRow& row : command_table().rows()) {
    const bool listed = std::ranges::find(kAccountBound, row.name) != std::end(kAccountBound);
    EXPECT_EQ(row.session == CommandSession::Bound, listed) << row.name;
    if (listed) {
      EXPECT_EQ(row.kind, CommandKind::Async) << row.name;
    }
    bound += row.session == CommandSession::Bound;
  }
  EXPECT_EQ(bound, 14u);
}

// The application's own command rows on a runtime of sixteen command threads and eight of the account
// service's, which a test may take while calls queue.
class ApplicationUnderLoad : public test::AppUnderLoad {
 protected:
  void SetUp() override {
    app.state.services.runtime = &runtime;
    AppUnderLoad::SetUp();
  }
  // After the app, so that it drains, answering into the app, before the app goes.
  Runtime runtime{Runtime::Limits{.max_workers = 1, .command_threads = 16, .command_wait = 60s, .account_threads = 8}};
};

TEST_F(ApplicationUnderLoad, EveryAccountBoundCommandAnswersForTheSessionItWasSentIn) {
  ASSERT_TRUE(app.call("client_login", login_args()).has_value());
  const json newdance = json::parse(
      R"({"newapiBaseUrl":"g","accessToken":"t","userId":"u","model":"doubao-seedance-1","prompt":"p",)"
      R"("ratio":"16:9","resolution":"720p","duration":5,"generateAudio":true,"watermark":false,"seed":-1})");
  const json task_query = json::parse(R"({"newapiBaseUrl":"g","accessToken":"t","userId":"u","taskId":"task-1","outputDir":"/o"})");
  const std::pair<std::string_view, json> calls[] = {
      {"client_latency", json::object()},
      {"client_status", json::parse(R"({"server_url":"s","access_token":"t","user_id":"u","app_id":"a","platform":"p","app_version":"v"})")},
      {"client_models", json::parse(R"({"server_url":"s","newapi_base_url":"g","access_token":"t","user_id":"u","app_id":"a","model_type":"m"})")},
      {"client_generate_image", json{{"body", {{"prompt", "客厅"}}}, {"model", "gpt-image-1"}}},
      {"client_analyze_style", json{{"model", "m"}, {"prompt", "p"}}},
      {"video_local_tasks", json{{"action", "list"}}},
      {"create_grok_video_generation_task",
       json::parse(R"({"newapiBaseUrl":"g","accessToken":"t","userId":"u","model":"grok-imagine-video","prompt":"p",)"
                   R"("ratio":"16:9","resolution":"720p","duration":6})")},
      {"get_grok_video_generation_task", task_query},
      {"create_h3_video_generation_task",
       json::parse(R"({"model":"MiniMax-H3","prompt":"p","mode":"first_frame","ratio":"adaptive","resolution":"768P",)"
                   R"("duration":10,"assets":[{"kind":"image","url":"https://a/1.png","role":"first_frame"}],"outputDir":"/o"})")},
      {"get_h3_video_generation_task", json{{"taskId", "task-1"}, {"outputDir", "/o"}}},
      {"create_newdance_video_generation_task", newdance},
      {"get_newdance_video_generation_task", task_query},
      {"submit_saved_seedance_task", newdance},
      {"zendur_chat_completion", json::parse(R"({"newapiBaseUrl":"g","accessToken":"t","userId":"u","body":{"model":"m"}})")},
  };
  static_assert(std::size(calls) == std::size(kAccountBound));

  Gate gate;
  test::OpenAtExit open{gate};
  std::atomic<int> held{0};
  // Every command thread, and the account service's one: every call waits for a thread.
  for (int i = 0; i < 16; ++i) runtime.spawn_command(TaskContext::create(), [&] { gate.wait(); }, [&](auto) { ++held; });
  for (int i = 0; i < 8; ++i) {
    runtime.spawn_account_command(TaskContext::create(), [&] { gate.wait(); }, [&](auto) { ++held; });
  }
  std::vector<std::shared_ptr<const FakeAnswer>> answers;
  for (const auto& [name, request] : calls) {
    answers.push_back(app.shell.invoke("main", std::string(name),
                                       name == "client_latency" ? request : json{{"request", request}}));
  }
  // Signed in again before any of them had its turn.
  ASSERT_TRUE(client_login(app.store, {&folders, &protection}, login()).has_value());
  const std::size_t requests_before = service.server().request_count();
  // They are answered for their session while they wait; none of them waited for its thread.
  app.wait_for([&] {
    return std::ranges::all_of(answers, [](const auto& answer) { return answer->delivered; });
  });
  EXPECT_EQ(held.load(), 0);
  gate.release();
  ASSERT_TRUE(eventually([&] { return held.load() == 24; }));
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const auto& result = answers[i]->result;
    EXPECT_EQ(result ? result->dump() : result.error(), "SESSION_CANCELLED") << calls[i].first;
  }
  // None of them reached the service under the new session.
  EXPECT_EQ(service.server().request_count(), requests_before);
}

TEST_F(ApplicationUnderLoad, AFloodHeldByASilentHostHoldsUpNoOtherCall) {
  test::SilentHost silent;
  const json held = test::creation_args(silent.base_url());
  Runtime wide(Runtime::Limits{.max_workers = 4, .command_threads = 64});
  app.state.services.runtime = &wide;
  std::vector<std::shared_ptr<const FakeAnswer>> flood;
  for (int i = 0; i < 40; ++i) flood.push_back(app.shell.invoke("main", "create_video_generation_task", held));
  // The same command to a provider that answers at once, and another command.
  test::ProviderTaskPeer provider;
  auto same = app.call("create_video_generation_task", json{{"request", creation_to(provider.root_url())}});
  EXPECT_TRUE(same.has_value()) << same.error();
  auto config = app.call("client_config", json{{"request", {{"server_url", service.base_url()}, {"app_id", "a"},
                                                           {"platform", "p"}, {"version", "v"}}}});
  EXPECT_TRUE(config.has_value()) << config.error();
  EXPECT_TRUE(std::ranges::none_of(flood, delivered));

  // Closing the silent host ends the flood: every held call is answered.
  silent.close();
  app.wait_for([&] { return std::ranges::all_of(flood, delivered); });
}

TEST_F(ApplicationUnderLoad, ACallPastThePagesBoundIsRefusedAtOnceAndNothingPendingIsLost) {
  test::SilentHost silent;
  const json held = test::creation_args(silent.base_url());
  Runtime wide(Runtime::Limits{.max_workers = 4, .command_threads = 64});
  auto pending = std::make_shared<PendingCalls>(PendingCallLimits{.calls = 5});
  use(wide, *pending);

  std::vector<std::shared_ptr<const FakeAnswer>> within;
  for (int i = 0; i < 5; ++i) within.push_back(app.shell.invoke("main", "create_video_generation_task", held));
  EXPECT_EQ(pending->pending("main"), 5u);
  // Past the bound: refused before the dispatcher returns, whether the body needs a thread or a lane.
  for (const char* command : {"create_video_generation_task", "append_model_export_chunk"}) {
    std::optional<CommandResult> answer;
    CommandInvocation call{command, json{{"request", json::object()}}, "main",
                           [&](CommandResult result) { answer = std::move(result); }, app.shell.page("main")};
    ASSERT_TRUE(invoke_handler(call, app.state.services));
    ASSERT_TRUE(answer.has_value()) << command << " was not refused at once";
    EXPECT_EQ(*answer, CommandResult(std::unexpected(std::string("当前页面待处理的请求过多，请等待已发出的请求完成后再试"))));
  }
  // The account service's commands have a way of their own: the page signs out whatever it has pending.
  auto logout = app.call("client_logout");
  EXPECT_TRUE(logout.has_value()) << logout.error();
  // Another page and a sync command on the main thread are not affected.
  auto other_page = app.call("client_config", json{{"request", {{"server_url", service.base_url()}, {"app_id", "a"},
                                                               {"platform", "p"}, {"version", "v"}}}},
                             "history");
  EXPECT_TRUE(other_page.has_value()) << other_page.error();
  EXPECT_TRUE(app.call("get_history_drag_payload").has_value());

  // The pending calls all come back with their own answers, and their places with them.
  EXPECT_TRUE(std::ranges::none_of(within, delivered));
  silent.close();
  app.wait_for([&] { return std::ranges::all_of(within, delivered); });
  for (const auto& answer : within) {
    EXPECT_EQ(answer->deliveries, 1);
    EXPECT_NE(answer->result ? answer->result->dump() : answer->result.error(),
              "当前页面待处理的请求过多，请等待已发出的请求完成后再试");
  }
  EXPECT_EQ(pending->pending("main"), 0u);
  test::ProviderTaskPeer provider;
  auto again = app.call("create_video_generation_task", json{{"request", creation_to(provider.root_url())}});
  EXPECT_TRUE(again.has_value()) << again.error();
}

// No page's flood holds up another page or the session: a page holds at most three quarters of the
// command threads the others leave, its calls past that are refused at once, and another page's call
// and the page's own sign-out find threads of their own.
TEST_F(ApplicationUnderLoad, NoPagesFloodHoldsUpAnotherPageOrTheSession) {
  test::SilentHost silent;
  const json held = test::creation_args(silent.base_url());
  Runtime small(Runtime::Limits{.max_workers = 4, .command_threads = 8});
  auto pending = std::make_shared<PendingCalls>();
  use(small, *pending);

  std::vector<std::shared_ptr<const FakeAnswer>> flood;
  for (int i = 0; i < 20; ++i) flood.push_back(app.shell.invoke("main", "create_video_generation_task", held));
  app.shell.pump();
  EXPECT_EQ(pending->threads("main"), 6u);
  EXPECT_EQ(std::ranges::count_if(flood, delivered), 14);
  for (const auto& answer : flood) {
    if (answer->delivered) {
      EXPECT_EQ(answer->result.error(), "当前页面待处理的请求过多，请等待已发出的请求完成后再试");
    }
  }

  // Another page's call to a host that answers at once is answered, and so is the flooding page's logout.
  test::ProviderTaskPeer provider;
  auto other = app.call("create_video_generation_task", json{{"request", creation_to(provider.root_url())}}, "history");
  EXPECT_TRUE(other.has_value()) << other.error();
  auto logout = app.call("client_logout");
  EXPECT_TRUE(logout.has_value()) << logout.error();
  EXPECT_EQ(small.waiting_commands(), 0u);

  silent.close();
  app.wait_for([&] { return std::ranges::all_of(flood, delivered); });
}

// A page that goes stops what lives only in its answer (here a configuration fetch: it stops without its
// host and gives its share back), and what leaves the user something (a task creation that has begun)
// runs on to its end, counted in the process's slice of such calls. Their answers go nowhere, and none of
// them counts against the page shown after it in the window, which has the window's whole bound.
TEST_F(ApplicationUnderLoad, APageThatGoesStopsWhatLivesInItsAnswerAndTheRestRunsOn) {
  test::SilentHost silent;
  const json held = test::creation_args(silent.base_url());
  Runtime wide(Runtime::Limits{.max_workers = 4, .command_threads = 64});
  auto pending = std::make_shared<PendingCalls>(PendingCallLimits{.calls = 5, .account_calls = 5});
  use(wide, *pending);

  std::vector<std::shared_ptr<const FakeAnswer>> old_calls;
  for (int i = 0; i < 3; ++i) old_calls.push_back(app.shell.invoke("main", "create_video_generation_task", held));
  for (int i = 0; i < 5; ++i) {
    old_calls.push_back(app.shell.invoke("main", "client_config", config_from("http://127.0.0.1:" + std::to_string(silent.port()))));
  }
  ASSERT_TRUE(silent.wait_for_arrivals(8));
  EXPECT_EQ(pending->pending("main"), 3u);
  EXPECT_EQ(pending->account_calls("main"), 5u);

  // The page reloads: the new page may send as many calls as its window's bound allows, at once.
  app.shell.reload_page("main");
  EXPECT_EQ(pending->pending("main"), 0u);
  EXPECT_EQ(pending->gone_pending(), 3u);
  std::vector<std::shared_ptr<const FakeAnswer>> new_calls;
  for (int i = 0; i < 5; ++i) new_calls.push_back(app.shell.invoke("main", "create_video_generation_task", held));
  EXPECT_EQ(pending->pending("main"), 5u);
  app.shell.pump();
  EXPECT_TRUE(std::ranges::none_of(new_calls, delivered)) << "a call of the new page was refused";

  // The fetches stop while the host still holds them, and give their shares back; the creations run on.
  app.wait_for([&] { return pending->gone_account_calls() == 0; });
  EXPECT_EQ(pending->gone_pending(), 3u) << "a creation stopped with its page";
  EXPECT_EQ(pending->process_pending(), 8u);

  // Closing the host ends the rest: the new page's answers reach it, the old page's go nowhere.
  silent.close();
  app.wait_for([&] { return std::ranges::all_of(new_calls, delivered) && pending->process_pending() == 0; });
  app.shell.pump();
  EXPECT_TRUE(std::ranges::none_of(old_calls, delivered)) << "an answer reached a page that is gone";
  EXPECT_EQ(pending->pending("main"), 0u);
}

// A page that reloads in a loop while its calls run on cannot pile them up: the calls that run on share
// one slice of the process, the process's bound holds them all, and past its share of what is left a window
// with calls pending is answered at once that the client is busy; the places come back as the calls end.
TEST_F(ApplicationUnderLoad, CallsThatRunOnAfterTheirPageWentCountAgainstTheProcessBound) {
  test::SilentHost silent;
  const json held = test::creation_args(silent.base_url());
  Runtime wide(Runtime::Limits{.max_workers = 4, .command_threads = 64});
  auto pending = std::make_shared<PendingCalls>(PendingCallLimits{.calls = 5, .process_calls = 12});
  use(wide, *pending);

  std::vector<std::shared_ptr<const FakeAnswer>> answers;
  for (int reload = 0; reload < 2; ++reload) {
    for (int i = 0; i < 5; ++i) answers.push_back(app.shell.invoke("main", "create_video_generation_task", held));
    ASSERT_TRUE(silent.wait_for_arrivals(5 * (reload + 1)));
    app.shell.reload_page("main");
  }
  EXPECT_EQ(pending->gone_pending(), 10u);
  // The third page has a bound of five of its own, but only two places are left in the process, of which a
  // window takes three quarters (one, while any is left).
  std::vector<std::shared_ptr<const FakeAnswer>> third;
  for (int i = 0; i < 5; ++i) third.push_back(app.shell.invoke("main", "create_video_generation_task", held));
  app.shell.pump();
  EXPECT_EQ(pending->pending("main"), 1u);
  EXPECT_EQ(pending->process_pending(), 11u);
  ASSERT_EQ(std::ranges::count_if(third, delivered), 4);
  for (std::size_t i = 1; i < third.size(); ++i) {
    EXPECT_EQ(third[i]->result, test::rejected("客户端当前繁忙，暂时无法处理该请求，请稍后再试"));
  }
  // Another window that has nothing pending is still taken, and a logout is too.
  auto other = app.shell.invoke("history", "create_video_generation_task", held);
  app.shell.pump();
  EXPECT_FALSE(other->delivered) << "another window was refused";
  auto logout = app.call("client_logout");
  EXPECT_TRUE(logout.has_value()) << logout.error();

  silent.close();
  app.wait_for([&] { return pending->process_pending() == 0; });
  test::ProviderTaskPeer provider;
  auto again = app.call("create_video_generation_task", json{{"request", creation_to(provider.root_url())}});
  EXPECT_TRUE(again.has_value()) << again.error();
}

// While every command thread is taken, the calls of a page that went leave the queue at once instead of
// keeping their places ahead of live calls, and say nothing to anyone.
TEST_F(ApplicationUnderLoad, AGonePagesCallsWaitingForAThreadGiveUpTheirPlaces) {
  Runtime one(Runtime::Limits{.max_workers = 4, .command_threads = 8, .command_wait = 60s});
  auto pending = std::make_shared<PendingCalls>();
  use(one, *pending);
  Gate gate;
  test::OpenAtExit open{gate};
  for (int i = 0; i < 8; ++i) one.spawn_command(TaskContext::create(), [&] { gate.wait(); }, [](auto) {});
  // Answer-only calls (a cloud asset listing) wait for the one thread.
  std::vector<std::shared_ptr<const FakeAnswer>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(app.shell.invoke("history", "list_video_master_cloud_assets", json{{"request", json::object()}}));
  }
  ASSERT_EQ(one.waiting_commands(), 3u);
  app.shell.reload_page("history");
  app.wait_for([&] { return one.waiting_commands() == 0; });
  EXPECT_EQ(pending->process_pending(), 0u);
  app.shell.pump();
  EXPECT_TRUE(std::ranges::none_of(waiting, delivered));
}

// Saves, exports and other lane bodies hold no command thread, so they take no share of them: a page has
// as many of them pending as its own bound allows, however few threads there are.
TEST_F(ApplicationUnderLoad, LaneCallsTakeNoShareOfTheCommandThreads) {
  Runtime small(Runtime::Limits{.max_workers = 4, .command_threads = 4});
  auto pending = std::make_shared<PendingCalls>(PendingCallLimits{.calls = 20});
  use(small, *pending);
  FakeDialogs dialogs;
  app.state.services.dialogs = &dialogs;
  // Each waits for its dialog, which waits for the main loop the test does not run yet.
  std::vector<std::shared_ptr<const FakeAnswer>> asking;
  for (int i = 0; i < 12; ++i) {
    asking.push_back(app.shell.invoke("main", "start_model_export_save",
                                      json{{"sessionId", "lane-" + std::to_string(i)}, {"format", "stl"},
                                           {"suggestedName", "a"}, {"projectName", "p"}}));
  }
  EXPECT_EQ(pending->pending("main"), 12u);
  EXPECT_EQ(pending->threads("main"), 0u);
  app.wait_for([&] { return std::ranges::all_of(asking, delivered); });
  for (const auto& answer : asking) EXPECT_TRUE(answer->result.has_value()) << answer->result.error();
}

// The account service's commands never wait behind the other calls: with every command thread taken, a
// sign-in and a logout are answered as if nothing else ran.
TEST_F(ApplicationUnderLoad, SignInAndLogoutAreAnsweredWithEveryCommandThreadTaken) {
  Runtime full(Runtime::Limits{.max_workers = 4, .command_threads = 2, .command_wait = 60s, .account_threads = 2});
  auto pending = std::make_shared<PendingCalls>();
  use(full, *pending);
  Gate gate;
  test::OpenAtExit open{gate};
  for (int i = 0; i < 2; ++i) full.spawn_command(TaskContext::create(), [&] { gate.wait(); }, [](auto) {});
  auto login = app.call("client_login", login_args());
  ASSERT_TRUE(login.has_value()) << login.error();
  EXPECT_EQ(app.call("client_logout"), test::Result(json::parse(R"({"data":{"released":true},"success":true})")));
  EXPECT_EQ(full.waiting_commands(), 0u);
}

// A logout is always taken: with the page's account calls at their bound (held by the service), the
// local session ends at once, every call bound to it ends "SESSION_CANCELLED", and the service is told.
TEST_F(ApplicationUnderLoad, ALogoutIsTakenWithThePagesAccountBoundFull) {
  ASSERT_TRUE(app.call("client_login", login_args()).has_value());
  test::ReplyHold hold(test::json_reply(200, json::object()));
  service.server().route("GET", "/api/client/status", hold.handler());
  Runtime wide(Runtime::Limits{.max_workers = 4, .command_threads = 64, .account_threads = 64});
  // Fewer than the service's threads, so that it has one left for the logout.
  auto pending = std::make_shared<PendingCalls>(PendingCallLimits{.account_calls = 6});
  use(wide, *pending);
  const json status{{"request", {{"server_url", service.base_url()}, {"access_token", "t"}, {"user_id", "1024"}}}};
  std::vector<std::shared_ptr<const FakeAnswer>> held;
  for (int i = 0; i < 6; ++i) held.push_back(app.shell.invoke("main", "client_status", status));
  ASSERT_TRUE(hold.wait_for_arrivals(6, 60s));
  // The bound is full: another status query is refused, but a sign-in and a logout are not.
  EXPECT_EQ(app.call("client_status", status), test::rejected("当前页面待处理的请求过多，请等待已发出的请求完成后再试"));

  EXPECT_EQ(app.call("client_logout"), test::Result(json::parse(R"({"data":{"released":true},"success":true})")));
  EXPECT_FALSE(current_session_snapshot(app.store).has_value());
  EXPECT_EQ(service.requests("/api/client/sessions/logout").size(), 1u);
  app.wait_for([&] { return std::ranges::all_of(held, delivered); });
  for (const auto& answer : held) {
    EXPECT_EQ(answer->result ? answer->result->dump() : answer->result.error(), "SESSION_CANCELLED");
  }
  auto login = app.call("client_login", login_args());
  EXPECT_TRUE(login.has_value()) << login.error();
}

// With every thread of the account service's commands busy, a logout still ends the local session at
// once, before it has a thread, and the session's waiting calls end with it; only telling the service is
// skipped when no thread comes free (released false). Its page going meanwhile changes none of it.
TEST_F(ApplicationUnderLoad, ALogoutIsTakenWithEveryAccountThreadBusy) {
  ASSERT_TRUE(app.call("client_login", login_args()).has_value());
  Runtime busy(Runtime::Limits{.max_workers = 4, .command_threads = 64, .command_wait = 300ms, .account_threads = 1});
  auto pending = std::make_shared<PendingCalls>();
  use(busy, *pending);
  Gate gate;
  test::OpenAtExit open{gate};
  busy.spawn_account_command(TaskContext::create(), [&] { gate.wait(); }, [](auto) {});
  const json status{{"request", {{"server_url", service.base_url()}, {"access_token", "t"}, {"user_id", "1024"}}}};
  auto waiting_status = app.shell.invoke("main", "client_status", status);
  auto logout = app.shell.invoke("main", "client_logout", json::object());
  // Ended as the logout was taken, before any thread.
  EXPECT_FALSE(current_session_snapshot(app.store).has_value());
  app.shell.reload_page("main");
  app.wait_for([&] { return pending->process_pending() == 0; });
  app.shell.pump();
  EXPECT_FALSE(waiting_status->delivered || logout->delivered) << "an answer reached a page that is gone";
  EXPECT_TRUE(service.requests("/api/client/sessions/logout").empty());

  // The same from a page that stays: answered released false once no thread came in time.
  gate.release();
  ASSERT_TRUE(app.call("client_login", login_args()).has_value());
  Gate again;
  test::OpenAtExit open_again{again};
  busy.spawn_account_command(TaskContext::create(), [&] { again.wait(); }, [](auto) {});
  auto status_call = app.shell.invoke("main", "client_status", status);
  EXPECT_EQ(app.call("client_logout"), test::Result(json::parse(R"({"data":{"released":false},"success":true})")));
  EXPECT_FALSE(current_session_snapshot(app.store).has_value());
  app.wait_for([&] { return status_call->delivered; });
  EXPECT_EQ(status_call->result, test::rejected("SESSION_CANCELLED"));
}

// A bound call that waits for a thread while its session ends is answered in the body's own order: its
// argument first (a bad one is answered as such), then the session.
TEST_F(ApplicationUnderLoad, AWaitingBoundCallReadsItsArgumentBeforeItsSession) {
  ASSERT_TRUE(app.call("client_login", login_args()).has_value());
  Runtime busy(Runtime::Limits{.max_workers = 4, .command_threads = 1, .command_wait = 60s, .account_threads = 8});
  auto pending = std::make_shared<PendingCalls>();
  use(busy, *pending);
  Gate gate;
  test::OpenAtExit open{gate};
  for (int i = 0; i < 8; ++i) busy.spawn_account_command(TaskContext::create(), [&] { gate.wait(); }, [](auto) {});
  busy.spawn_command(TaskContext::create(), [&] { gate.wait(); }, [](auto) {});
  auto bad_status = app.shell.invoke("main", "client_status", json{{"request", "not a record"}});
  auto good_status = app.shell.invoke("main", "client_status", json{{"request", {{"server_url", "s"}, {"access_token", "t"}, {"user_id", "u"}}}});
  auto bad_generation = app.shell.invoke("main", "client_generate_image", json::object());
  ASSERT_EQ(busy.waiting_commands(), 1u);
  reset_session_store(app.store);
  app.wait_for([&] { return bad_status->delivered && good_status->delivered && bad_generation->delivered; });
  EXPECT_EQ(bad_status->result.error().rfind("invalid args `request` for command `client_status`", 0), 0u)
      << bad_status->result.error();
  EXPECT_EQ(good_status->result, test::rejected("SESSION_CANCELLED"));
  EXPECT_EQ(bad_generation->result, test::rejected("invalid args `request` for command `client_generate_image`: command "
                                                   "client_generate_image missing required key request"));
}

// A sync command whose body runs on the lanes counts against its page's bound as long as it is pending,
// here while its save dialog waits to be shown.
TEST_F(ApplicationUnderLoad, ALaneCallCountsAgainstItsPagesBound) {
  auto pending = std::make_shared<PendingCalls>(PendingCallLimits{.calls = 1});
  app.state.services.pending_calls = pending.get();
  FakeDialogs dialogs;
  app.state.services.dialogs = &dialogs;
  // Counted as it is accepted; its question waits for the main loop, which the test does not run yet.
  auto asking = app.shell.invoke("main", "start_model_export_save",
                                 json{{"sessionId", "bound-1"}, {"format", "stl"}, {"suggestedName", "a"},
                                      {"projectName", "p"}});
  EXPECT_EQ(pending->pending("main"), 1u);
  std::optional<CommandResult> answer;
  CommandInvocation chunk{"append_model_export_chunk", json{{"sessionId", "bound-1"}, {"chunkBase64", "AAAA"}},
                          "main", [&](CommandResult result) { answer = std::move(result); }, app.shell.page("main")};
  ASSERT_TRUE(invoke_handler(chunk, app.state.services));
  ASSERT_TRUE(answer.has_value()) << "the chunk was not refused at once";
  EXPECT_EQ(*answer, CommandResult(std::unexpected(std::string("当前页面待处理的请求过多，请等待已发出的请求完成后再试"))));
  app.wait_for([&] { return asking->delivered; });
  EXPECT_EQ(pending->pending("main"), 0u);
}

// Account-bound calls held by the service all answer "SESSION_CANCELLED" as the session ends, without
// waiting for the service, and give their places back.
TEST_F(ApplicationUnderLoad, CallsPendingForAnEndedSessionAreReleasedAtOnce) {
  ASSERT_TRUE(app.call("client_login", login_args()).has_value());
  // The service holds every status query (fewer than its threads) until the test ends.
  test::ReplyHold hold(test::json_reply(200, json::object()));
  service.server().route("GET", "/api/client/status", hold.handler());
  Runtime wide(Runtime::Limits{.max_workers = 4, .command_threads = 64});
  auto pending = std::make_shared<PendingCalls>();
  use(wide, *pending);
  const json status{{"request", {{"server_url", service.base_url()}, {"access_token", "t"}, {"user_id", "1024"}}}};
  std::vector<std::shared_ptr<const FakeAnswer>> held;
  for (int i = 0; i < 6; ++i) held.push_back(app.shell.invoke("main", "client_status", status));
  ASSERT_TRUE(hold.wait_for_arrivals(6, 60s));
  EXPECT_EQ(pending->account_calls("main"), 6u);

  reset_session_store(app.store);
  app.wait_for([&] { return std::ranges::all_of(held, delivered); });
  for (const auto& answer : held) {
    EXPECT_EQ(answer->result ? answer->result->dump() : answer->result.error(), "SESSION_CANCELLED");
  }
  EXPECT_EQ(pending->account_calls("main"), 0u);
}

}  // namespace
}  // namespace calvisk
