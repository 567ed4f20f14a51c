// The video commands when the session ends under them: at each wait of a creation and of a download the
// command answers "SESSION_CANCELLED", leaves no part file and no held lock; and a creation whose task id
// arrived before its answer was withdrawn keeps the task as a local record of the account that made it.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "session/session_store.hpp"
#include "video/grok_tasks.hpp"
#include "video/h3_tasks.hpp"
#include "video/local_task_actions.hpp"
#include "video/newdance_tasks.hpp"
#include "task_creations.hpp"
#include "video_fixture.hpp"

namespace calvisk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::json_reply;
using test::Reply;
using test::Stream;
using test::VideoHost;
using test::grok_create;
using test::h3_create;
using test::newdance_create;

// Builds a get request of any type R from the fields used here: the base url, token and user id
// are fixed values shared by every such request, the task id is moved in, and the output folder is
// given as its string. The H3 request is built inline at its call instead.
template <class R>
R get_request(std::string id, const fs::path& folder) {
  R r;
  r.newapi_base_url = "x";
  r.access_token = "managed-session";
  r.user_id = "1024";
  r.task_id = std::move(id);
  r.output_dir = folder.string();
  return r;
}

// Every test starts signed in. gtest makes a new fixture for each test, so each one gets a fresh
// VideoFixture with its own project folder, download locks and task store.
class VideoSession : public ::testing::Test {
 protected:
  void SetUp() override { fx.sign_in(); }

  // Runs `call` while another thread ends the session once `ready` holds.
  std::expected<json, std::string> ended_when(const std::function<bool()>& ready,
                                              const std::function<std::expected<json, std::string>()>& call) {
    // The stop flag lets the ender thread give up without ending the session when call returns
    // before ready ever holds. Without it, the loop would poll forever and join would never
    // return.
    std::atomic<bool> stop{false};
    std::thread ender([&] {
      while (!stop && !ready()) std::this_thread::sleep_for(2ms);
      // Checking stop again here means a call that already finished leaves the session as it was
      // for the steps after it.
      if (!stop) reset_session_store(fx.store());
    });
    auto result = call();
    // stop is set before join, so a thread still polling a ready that never becomes true exits.
    stop = true;
    ender.join();
    return result;
  }

  // Holds once any ".part" file in the project folder has at least one byte, which means the
  // download is past its headers and into the body. Empty part files don't count.
  bool part_file_has_bytes() const {
    for (const auto& entry : fs::directory_iterator(fx.project)) {
      if (entry.path().extension() == ".part" && entry.file_size() > 0) return true;
    }
    return false;
  }

  // The target is free: a download of it proceeds now.
  void expect_target_free(const std::string& id) {
    // Serves a 100-byte video and downloads it under the given id with a fresh context. Success
    // shows that nothing left by the case before still holds that target. Callers remove the saved
    // file afterwards.
    fx.host.video("/free.mp4", 100);
    auto saved = download_generated_video(fx.context(), fx.host.url("/free.mp4"), id, fx.project.string());
    EXPECT_TRUE(saved.has_value()) << saved.error();
  }

  test::VideoFixture fx;
};

TEST_F(VideoSession, ACreationEndsAtEachOfItsWaits) {
  struct Case {
    std::string name;
    std::string route;
    Reply reply;
    std::function<std::expected<json, std::string>(const VideoContext&)> create;
  };
  // The header delay of 60 s keeps the creation waiting on the reply's headers. half_body sends 16
  // bytes of a 4096-byte body in 16-byte pieces and then stalls, so the creation waits in the
  // middle of the body.
  const Reply no_headers{.body = "{}", .delay = 60s};
  const Reply half_body{.content_type = "application/json",
                        .stream = Stream{.size = 4096, .piece = 16, .stall_after = 16, .content = std::string(4096, ' ')}};
  // Copied so the H3 lambdas can capture the path by value.
  const fs::path project = fx.project;
  const std::vector<Case> cases{
      {"newdance send", "/v1/videos", no_headers, [](const VideoContext& c) { return create_newdance_video_generation_task(c, newdance_create()); }},
      {"newdance read", "/v1/videos", half_body, [](const VideoContext& c) { return create_newdance_video_generation_task(c, newdance_create()); }},
      {"grok send", "/v1/videos/generations", no_headers, [](const VideoContext& c) { return create_grok_video_generation_task(c, grok_create()); }},
      {"grok read", "/v1/videos/generations", half_body, [](const VideoContext& c) { return create_grok_video_generation_task(c, grok_create()); }},
      {"h3 send", "/v2/video_generation", no_headers, [project](const VideoContext& c) { return create_h3_video_generation_task(c, h3_create(project)); }},
      {"h3 read", "/v2/video_generation", half_body, [project](const VideoContext& c) { return create_h3_video_generation_task(c, h3_create(project)); }},
  };
  for (const auto& c : cases) {
    // The previous case's ender reset the session store, so each case signs in again.
    fx.sign_in();
    fx.gateway().script(c.route, c.reply);
    // Counting the route's requests first means ready fires only on this case's request, not on
    // those left by earlier cases.
    const std::size_t before = fx.gateway().requests(c.route).size();
    const bool reading = c.reply.stream.has_value();
    auto result = ended_when(
        [&] {
          if (fx.gateway().requests(c.route).size() <= before) return false;
          if (reading) std::this_thread::sleep_for(100ms);  // let the headers and the first bytes arrive
          return true;
        },
        [&] { return c.create(fx.context()); });
    // A successful answer is mapped to a text that can never equal "SESSION_CANCELLED", so the
    // failure message shows it plainly.
    EXPECT_EQ(result ? "<answered>" : result.error(), "SESSION_CANCELLED") << c.name;
  }
}

TEST_F(VideoSession, ADownloadEndsAtEachOfItsWaitsAndLeavesNothingBehind) {
  // d-head's video delays its headers 60 s. d-body and d-h3 point to an endless video, and
  // d-content gives no video url at all, only a content route that streams 4096 bytes every
  // millisecond without end.
  fx.host.endless("/endless.mp4");
  fx.host.serve("/no-headers.mp4", {.body = "late", .delay = 60s});
  fx.gateway().add_route("GET", "/v1/videos/d-body", [&](const test::RecordedRequest&) {
    return json_reply(200, {{"status", "succeeded"}, {"video_url", fx.host.url("/endless.mp4")}});
  });
  fx.gateway().add_route("GET", "/v1/videos/d-head", [&](const test::RecordedRequest&) {
    return json_reply(200, {{"status", "succeeded"}, {"video_url", fx.host.url("/no-headers.mp4")}});
  });
  fx.gateway().add_route("GET", "/v1/videos/d-content", [](const test::RecordedRequest&) {
    return json_reply(200, {{"status", "succeeded"}});
  });
  fx.gateway().add_route("GET", "/v1/videos/d-content/content", [](const test::RecordedRequest&) {
    return Reply{.content_type = "video/mp4", .stream = Stream::endless(4096, 1ms)};
  });
  fx.gateway().add_route("GET", "/v2/query/video_generation/d-h3", [&](const test::RecordedRequest&) {
    return json_reply(200, {{"status", "succeeded"}, {"url", fx.host.url("/endless.mp4")}});
  });
  // 1 << 40 is 1,099,511,627,776 bytes. The endless streams cannot reach that limit before the
  // session is ended, so the download stops because of the cancellation and not because of its
  // size.
  fx.limits.download.max_bytes = std::uint64_t{1} << 40;

  struct Case {
    std::string name;
    std::string id;
    std::function<bool()> ready;
    std::function<std::expected<json, std::string>()> query;
  };
  const std::vector<Case> cases{
      {"headers of the video", "d-head", [&] { return fx.host.gets("/no-headers.mp4") > 0; },
       [&] { return get_grok_video_generation_task(fx.context(), get_request<GrokVideoGenerationGetRequest>("d-head", fx.project)); }},
      {"body of the video", "d-body", [&] { return part_file_has_bytes(); },
       [&] { return get_newdance_video_generation_task(fx.context(), get_request<NewdanceVideoGenerationGetRequest>("d-body", fx.project)); }},
      {"body of the content route", "d-content", [&] { return part_file_has_bytes(); },
       [&] { return get_newdance_video_generation_task(fx.context(), get_request<NewdanceVideoGenerationGetRequest>("d-content", fx.project)); }},
      {"body of an H3 video", "d-h3", [&] { return part_file_has_bytes(); },
       [&] { return get_h3_video_generation_task(fx.context(), H3VideoGenerationGetRequest{"d-h3", fx.project.string()}); }},
  };
  for (const auto& c : cases) {
    fx.sign_in();
    auto result = ended_when(c.ready, c.query);
    EXPECT_EQ(result ? "<answered>" : result.error(), "SESSION_CANCELLED") << c.name;
    // An empty folder shows that the cancelled download removed its part file.
    EXPECT_TRUE(fx.project_files().empty()) << c.name;
    expect_target_free(c.id);
    // Removing the file that expect_target_free saved keeps the folder empty, so the next case's
    // emptiness check still means something.
    fs::remove(fx.project / (c.id + ".mp4"));
  }
}

TEST_F(VideoSession, ADownloadWaitingForItsTargetEndsWithTheSession) {
  fx.gateway().add_route("GET", "/v1/videos/held", [&](const test::RecordedRequest&) {
    return json_reply(200, {{"status", "succeeded"}, {"video_url", fx.host.url("/held.mp4")}});
  });
  fx.host.video("/held.mp4", 100);
  // held keeps the result of saving target "held" through the same locks that the context uses, so
  // the query's download has to wait for that target.
  auto held = save_downloaded_video(fx.locks, fx.project.string(), "held");
  ASSERT_TRUE(held.has_value()) << held.error();
  auto result = ended_when(
      [&] {
        if (fx.gateway().requests("/v1/videos/held").empty()) return false;
        std::this_thread::sleep_for(100ms);  // on its way to the target's lock
        return true;
      },
      [&] { return get_grok_video_generation_task(fx.context(), get_request<GrokVideoGenerationGetRequest>("held", fx.project)); });
  EXPECT_EQ(result ? "<answered>" : result.error(), "SESSION_CANCELLED");
  // No request for the video shows that the download ended while it waited for the target, before
  // it fetched anything.
  EXPECT_EQ(fx.host.gets("/held.mp4"), 0);
  // Overwriting held destroys the value it kept. expect_target_free then shows that the target can
  // be taken again.
  held = std::unexpected(std::string("released"));
  expect_target_free("held");
}

TEST_F(VideoSession, AWithdrawnCreationKeepsItsTaskForTheAccountThatMadeIt) {
  // The reply carries the task id and a code that ends the session: the answer turns into the session's
  // error after the provider created (and charged for) the task.
  fx.gateway().script("/v1/videos/generations", json_reply(200, {{"id", "grok-paid"}, {"code", "SESSION_REVOKED"}}));
  fx.gateway().script("/v2/video_generation", json_reply(200, {{"task_id", "h3-paid"}, {"code", "SESSION_REVOKED"}}));
  fx.gateway().script("/v1/videos", json_reply(200, {{"id", "nd-paid"}, {"code", "SESSION_REVOKED"}}));
  // The session ended, so each creation below signs in again first.
  EXPECT_EQ(test::failure(create_grok_video_generation_task(fx.context(), grok_create())), "SESSION_CANCELLED");
  fx.sign_in();
  EXPECT_EQ(test::failure(create_h3_video_generation_task(fx.context(), h3_create(fx.project))), "SESSION_CANCELLED");
  fx.sign_in();
  NewdanceVideoGenerationCreateRequest newdance = newdance_create();
  // A seed and two assets let the test check what the local record keeps of them: the kinds and
  // order of the assets, but with empty urls.
  newdance.seed = 7;
  newdance.assets = {{"image", "https://oss.example/a.png"}, {"audio", "https://oss.example/b.mp3"}};
  EXPECT_EQ(test::failure(create_newdance_video_generation_task(fx.context(), newdance)), "SESSION_CANCELLED");

  fx.sign_in();  // the same account again: the same scope
  auto listed = video_local_tasks(fx.context(), {{"action", "list"}});
  ASSERT_TRUE(listed.has_value()) << listed.error();
  // One record for each of the three providers, since each reply carried a task id.
  ASSERT_EQ((*listed)["tasks"].size(), 3u) << listed->dump();
  std::map<std::string, json> by_task;
  // The records are keyed by the provider's task id. Their own "id" is a separate 36-character
  // value, checked below.
  for (const auto& t : (*listed)["tasks"]) by_task[t["taskId"]] = t;
  const json grok = by_task["grok-paid"];
  EXPECT_EQ(grok["status"], "unknown");
  EXPECT_EQ(grok["error"], "创建结果未确认，请核对上游任务，勿重复提交");
  EXPECT_EQ(grok["model"], "grok-imagine-video");
  EXPECT_EQ(grok["assets"], json::array({{{"kind", "image"}, {"url", ""}}}));
  EXPECT_TRUE(grok["createdAt"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(grok["id"].get<std::string>().size(), 36u);
  const json h3 = by_task["h3-paid"];
  EXPECT_EQ(h3["status"], "unknown");
  EXPECT_EQ(h3["model"], "MiniMax-H3");
  EXPECT_EQ(h3["outputDir"], fx.project.string());
  const json nd = by_task["nd-paid"];
  EXPECT_EQ(nd["status"], "unknown");
  EXPECT_EQ(nd["error"], "创建结果未确认，请核对上游任务，勿重复提交");
  EXPECT_EQ(nd["model"], "doubao-seedance-1-0-pro");
  EXPECT_EQ(nd["duration"], 5);
  EXPECT_EQ(nd["seed"], 7);
  EXPECT_EQ(nd["assets"], json::array({{{"kind", "image"}, {"url", ""}}, {{"kind", "audio"}, {"url", ""}}}));

  // A creation that simply succeeds leaves no record; one refused by the provider neither.
  ASSERT_TRUE(create_grok_video_generation_task(fx.context(), grok_create()).has_value());
  fx.gateway().script("/v1/videos/generations", json_reply(400, {{"message", "no"}}));
  EXPECT_EQ(test::failure(create_grok_video_generation_task(fx.context(), grok_create())), "no");
  EXPECT_EQ((*video_local_tasks(fx.context(), {{"action", "list"}}))["tasks"].size(), 3u);
}

TEST_F(VideoSession, LocalTasksBelongToTheirAccount) {
  auto listed = video_local_tasks(fx.context(), {{"action", "list"}});
  ASSERT_TRUE(listed.has_value()) << listed.error();
  const std::string scope = (*listed)["scopeId"];
  // The account's scope is a 64-character string, which the page has to send back with each save
  // and delete.
  EXPECT_EQ(scope.size(), 64u);
  const json task{{"id", "t-1"}, {"model", "doubao-seedance-1-0-pro"}, {"createdAt", "2024-05-01T00:00:00.000Z"}};
  EXPECT_EQ(video_local_tasks(fx.context(), {{"action", "save"}, {"tasks", {task}}, {"scopeId", scope}}),
            json({{"saved", true}}));
  // The saved record lands under local data, in video-tasks/<scope>/records/<task id>.json.
  EXPECT_TRUE(fs::exists(fx.gateway_fx.folders.local_data() / "video-tasks" / scope / "records" / "t-1.json"));

  // The page still holds the scope of another account.
  const std::string another_scope = (scope[0] == '0' ? "1" : "0") + scope.substr(1);
  for (const json& other : {json(another_scope), json(nullptr), json(7)}) {
    json save{{"action", "save"}, {"tasks", {task}}};
    // A null value means the save carries no scopeId at all, while the delete sends it as null. A
    // wrong scope, a missing one and a number are all refused.
    if (!other.is_null()) save["scopeId"] = other;
    EXPECT_EQ(test::failure(video_local_tasks(fx.context(), save)), "登录账号已变更，请重新打开视频工作区");
    EXPECT_EQ(test::failure(video_local_tasks(fx.context(), {{"action", "delete"}, {"id", "t-1"}, {"scopeId", other}})),
              "登录账号已变更，请重新打开视频工作区");
  }
  // The single record is still there, so none of the refused saves or deletes changed anything.
  EXPECT_EQ(video_local_tasks(fx.context(), {{"action", "list"}})->at("tasks").size(), 1u);

  // Another user on the same server has a scope of its own.
  fx.service().add_user("bob", "pw-2", "2048");
  ClientLoginRequest bob;
  bob.server_url = fx.service().base_url();
  bob.username = "bob";
  bob.password = "pw-2";
  // Logging bob in replaces the signed-in session in the same store, so the context below speaks
  // for bob.
  ASSERT_TRUE(client_login(fx.store(), {&fx.gateway_fx.folders, &fx.gateway_fx.protection}, bob).has_value());
  auto theirs = video_local_tasks(fx.context(), {{"action", "list"}});
  ASSERT_TRUE(theirs.has_value()) << theirs.error();
  EXPECT_NE((*theirs)["scopeId"], scope);
  EXPECT_TRUE((*theirs)["tasks"].empty());

  // With no session left, even listing fails with the expired-login message.
  reset_session_store(fx.store());
  EXPECT_EQ(test::failure(video_local_tasks(fx.context(), {{"action", "list"}})), "登录会话已失效，请重新登录");
}

}  // namespace
}  // namespace calvisk
