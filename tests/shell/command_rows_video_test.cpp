// The video workspace's commands through the dispatcher, as a page calls them, against the loopback
// account service, its model gateway and a video host: argument reading, the session, and each
// command's answer.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fake/fake_data_protection.hpp"
#include "platform/fake/temp_home.hpp"
#include "shell_app_fixture.hpp"
#include "support/account_service.hpp"
#include "support/model_gateway.hpp"
#include "support/video_host.hpp"

namespace calvisk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::json_reply;
using test::rejected;
using test::Result;

class VideoCommands : public testing::Test {
 protected:
  void SetUp() override {
    app.state.services.folders = &folders;
    app.state.services.protection = &protection;
    app.start();
    service.add_user("alice", "pw-1", 1024);
    project = home.root() / "项目";
    fs::create_directories(project);
  }

  // Every video command here reads its fields from a "request" key, so this helper wraps them.
  Result call(const std::string& command, json request) {
    return app.call(command, json{{"request", std::move(request)}});
  }
  // A failed ASSERT inside this helper returns only from the helper, so the calling test goes on
  // after a failed sign-in.
  void sign_in() {
    auto signed_in = call("client_login", {{"password", "pw-1"}, {"server_url", service.base_url()}, {"username", "alice"}});
    ASSERT_TRUE(signed_in.has_value()) << signed_in.error();
  }
  // The values a page keeps for itself: a base URL that is not the gateway's, a token and a user
  // id. The tests still get their answers from the loopback gateway.
  json page_copies() const {
    return {{"newapiBaseUrl", "https://elsewhere.example"}, {"accessToken", "managed-session"}, {"userId", "1024"}};
  }
  // A complete Seedance creation. The seed of -1 is one of the keys that
  // submit_saved_seedance_task requires.
  json newdance_creation() const {
    json r = page_copies();
    r.update({{"model", "doubao-seedance-1-0-pro"}, {"prompt", "走进客厅"}, {"ratio", "16:9"}, {"resolution", "720p"},
              {"duration", 5}, {"generateAudio", false}, {"watermark", false}, {"seed", -1}});
    return r;
  }
  // Adds the task id and the project folder as outputDir to the page-held fields.
  json query(const std::string& id) const {
    json r = page_copies();
    r.update({{"taskId", id}, {"outputDir", project.string()}});
    return r;
  }

  TempHome home;
  XdgFolders folders = home.folders();
  FakeDataProtection protection;
  test::AccountService service;
  // The model gateway is built over the account service, so service must be declared first.
  test::ModelGateway gateway{service};
  test::VideoHost host;
  test::ShellApp app;
  fs::path project;
};

// Each call in this test is made signed out. A malformed argument is still reported as an argument
// error, before the session is checked.
TEST_F(VideoCommands, ArgumentsAreReadBeforeTheSessionIsAsked) {
  EXPECT_EQ(app.call("get_h3_video_generation_task", json::object()),
            rejected("invalid args `request` for command `get_h3_video_generation_task`: command "
                     "get_h3_video_generation_task missing required key request"));
  EXPECT_EQ(app.call("video_local_tasks", json::object()),
            rejected("invalid args `request` for command `video_local_tasks`: command video_local_tasks missing "
                     "required key request"));
  // An integral 5.0 is still refused, because duration must be an unsigned integer, not a floating
  // point number.
  json fractional = newdance_creation();
  fractional["duration"] = 5.0;
  EXPECT_EQ(call("create_newdance_video_generation_task", fractional),
            rejected("invalid args `request` for command `create_newdance_video_generation_task`: invalid type: "
                     "floating point `5.0`, expected u64"));
  // Signed out: the session's text, and nothing sent.
  const std::string signed_out = "登录会话已失效，请重新登录";
  EXPECT_EQ(call("create_newdance_video_generation_task", newdance_creation()), rejected(signed_out));
  EXPECT_EQ(call("get_newdance_video_generation_task", query("t")), rejected(signed_out));
  EXPECT_EQ(call("submit_saved_seedance_task", newdance_creation()), rejected(signed_out));
  EXPECT_EQ(call("get_grok_video_generation_task", query("t")), rejected(signed_out));
  EXPECT_EQ(call("get_h3_video_generation_task", {{"taskId", "t"}, {"outputDir", project.string()}}),
            rejected(signed_out));
  EXPECT_EQ(call("video_local_tasks", {{"action", "list"}}), rejected(signed_out));
  // None of the signed-out creations reached the gateway.
  EXPECT_TRUE(gateway.requests("/v1/videos").empty());
}

TEST_F(VideoCommands, NewdanceFromCreationToTheSavedVideo) {
  sign_in();
  host.video("/nd.mp4", 20'000);
  // Creation answers with id nd-1. The GET route then reports that task as succeeded, with the
  // host's 20,000-byte video.
  gateway.script("/v1/videos", json_reply(200, {{"id", "nd-1"}}));
  gateway.add_route("GET", "/v1/videos/nd-1", [&](const test::RecordedRequest&) {
    return json_reply(200, {{"status", "succeeded"}, {"video_url", host.url("/nd.mp4")}});
  });
  EXPECT_EQ(call("create_newdance_video_generation_task", newdance_creation()),
            Result(json{{"duration", 5}, {"id", "nd-1"}, {"model", "doubao-seedance-1-0-pro"}, {"ratio", "16:9"},
                        {"resolution", "720p"}, {"status", "queued"}}));
  // The task id " nd-1 " is padded with spaces, yet the file is saved as nd-1.mp4, so the id is
  // used trimmed.
  auto done = call("get_newdance_video_generation_task", query(" nd-1 "));
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ((*done)["localFilePath"], (project / "nd-1.mp4").string());
  EXPECT_EQ(fs::file_size(project / "nd-1.mp4"), 20'000u);
}

TEST_F(VideoCommands, SavedTaskSubmissionReadsItsRequestItself) {
  sign_in();
  // Listing gives the scopeId that delete and save need below.
  auto listed = call("video_local_tasks", {{"action", "list"}});
  ASSERT_TRUE(listed.has_value()) << listed.error();
  const std::string scope = (*listed)["scopeId"];

  json request = newdance_creation();
  request["localTask"] = {{"id", "local-1"}, {"model", "doubao-seedance-1-0-pro"}, {"createdAt", "2024-05-01T08:00:00.000Z"}};
  json no_seed = request;
  no_seed.erase("seed");
  // Without a seed, the saved-task submission answers only a generic invalid-parameters message.
  // The creation command, by contrast, names the missing key.
  EXPECT_EQ(call("submit_saved_seedance_task", no_seed), rejected("视频生成参数无效"));
  auto named = call("create_newdance_video_generation_task", no_seed);
  ASSERT_FALSE(named.has_value());
  EXPECT_NE(named.error().find("seed"), std::string::npos) << named.error();

  gateway.script("/v1/videos", json_reply(200, {{"id", "nd-9"}}));
  auto submitted = call("submit_saved_seedance_task", request);
  ASSERT_TRUE(submitted.has_value()) << submitted.error();
  // An empty persistenceWarning means the local record was stored together with the submission.
  EXPECT_EQ((*submitted)["persistenceWarning"], "");
  EXPECT_EQ((*submitted)["task"]["taskId"], "nd-9");
  // Submitting the same local task id a second time is refused as a duplicate.
  EXPECT_EQ(call("submit_saved_seedance_task", request), rejected("本地任务已提交，勿重复创建"));

  auto after = call("video_local_tasks", {{"action", "list"}});
  ASSERT_TRUE(after.has_value()) << after.error();
  EXPECT_EQ((*after)["tasks"][0]["status"], "queued");
  EXPECT_EQ(call("video_local_tasks", {{"action", "delete"}, {"id", "local-1"}, {"scopeId", scope}}),
            Result(json{{"deleted", true}}));
  EXPECT_EQ(call("video_local_tasks",
                 {{"action", "save"}, {"tasks", {request["localTask"]}}, {"scopeId", scope}}),
            Result(json{{"saved", true}}));
  // After the delete, saving local-1 again does not bring it back. The list stays empty and keeps
  // local-1 in deletedIds.
  EXPECT_EQ(call("video_local_tasks", {{"action", "list"}}),
            Result(json{{"deletedIds", {"local-1"}}, {"scopeId", scope}, {"tasks", json::array()}, {"warning", ""}}));
  // A sourceId that was never cached is refused.
  EXPECT_EQ(call("video_local_tasks", {{"action", "uploadReference"}, {"sourceId", "x"}}),
            rejected("参考素材标识无效，请重新导入素材"));
}

TEST_F(VideoCommands, GrokAndH3) {
  sign_in();
  json grok = page_copies();
  grok.update({{"model", "grok-imagine-video"}, {"prompt", "pan"}, {"ratio", "16:9"}, {"resolution", "480p"},
               {"duration", 6}, {"referenceImages", {{{"url", "https://oss.example/a.png"}}}}});
  // Grok has no scripted route here, so the gateway's default task answers.
  auto created = call("create_grok_video_generation_task", grok);
  ASSERT_TRUE(created.has_value()) << created.error();
  auto queried = call("get_grok_video_generation_task", query((*created)["id"]));
  ASSERT_TRUE(queried.has_value()) << queried.error();
  EXPECT_EQ((*queried)["status"], "succeeded");
  // The gateway's default task names a video on an unreachable host: a failed save, reported.
  EXPECT_TRUE((*queried)["downloadError"].get<std::string>().starts_with("生成视频下载失败: "));

  // The H3 creation carries no page-held base URL, token or user id, only the model fields and
  // outputDir.
  const json h3{{"model", "MiniMax-H3"}, {"prompt", "dolly"}, {"mode", "text"}, {"ratio", "16:9"},
                {"resolution", "768P"}, {"duration", 5}, {"outputDir", project.string()}};
  auto made = call("create_h3_video_generation_task", h3);
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ((*made)["model"], "MiniMax-H3");
  host.video("/h3.mp4", 1000);
  gateway.add_route("GET", "/v2/query/video_generation/h3-ready", [&](const test::RecordedRequest&) {
    // The gateway's "done" is answered as "succeeded". The content url becomes videoUrl, and the
    // video is saved as h3-ready.mp4.
    return json_reply(200, {{"task", {{"status", "done"}, {"content", {{"url", host.url("/h3.mp4")}}}}}});
  });
  EXPECT_EQ(call("get_h3_video_generation_task", {{"taskId", "h3-ready"}, {"outputDir", project.string()}}),
            Result(json{{"error", ""}, {"id", "h3-ready"}, {"localFilePath", (project / "h3-ready.mp4").string()},
                        {"model", "MiniMax-H3"}, {"status", "succeeded"}, {"videoUrl", host.url("/h3.mp4")}}));
  // An H3 query whose video cannot be saved fails.
  auto failed = call("get_h3_video_generation_task", {{"taskId", (*made)["id"]}, {"outputDir", project.string()}});
  // Unlike Grok, which reports a failed save inside a successful answer, H3 rejects the whole
  // query.
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("生成视频下载失败: ")) << failed.error();
}

}  // namespace
}  // namespace calvisk
