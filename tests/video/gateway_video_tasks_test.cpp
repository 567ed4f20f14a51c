// The three gateway video routes against the recording gateway: the bodies and addresses sent, the
// replies each route accepts and refuses, the saving of a finished video (from the reply's address, or
// the newdance content route with the session's credentials and a redirect to object storage without
// them), the reply cap and the exchange deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "video/grok_tasks.hpp"
#include "video/h3_tasks.hpp"
#include "video/newdance_tasks.hpp"
#include "video_fixture.hpp"

namespace calvisk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::json_reply;
using test::Reply;
using test::VideoHost;

// A valid creation request. The prompt's surrounding spaces show that it is trimmed in the body.
// newapi_base_url points elsewhere, yet the call still reaches the signed-in gateway.
NewdanceVideoGenerationCreateRequest newdance_create() {
  NewdanceVideoGenerationCreateRequest r;
  r.newapi_base_url = "https://elsewhere.example/gateway/newapi";
  r.access_token = "managed-session";
  r.user_id = "1024";
  r.model = "doubao-seedance-1-0-pro";
  r.prompt = " 镜头缓慢推进客厅 ";
  r.ratio = "16:9";
  r.resolution = "720p";
  r.duration = 5;
  r.generate_audio = true;
  r.watermark = false;
  r.seed = -1;
  return r;
}

// newapi_base_url holds a text that creation does not use. The model's trailing space is trimmed
// in the body but kept in the returned record.
GrokVideoGenerationCreateRequest grok_create() {
  GrokVideoGenerationCreateRequest r;
  r.newapi_base_url = "ignored";
  r.access_token = "managed-session";
  r.user_id = "1024";
  r.model = "grok-imagine-video-1 ";
  r.prompt = " pan left ";
  r.ratio = "16:9";
  r.resolution = "720p";
  r.duration = 6;
  r.reference_images = {{"https://oss.example/a.png"}};
  return r;
}

// output_dir is wrapped in spaces, so creation must trim it before checking that the folder
// exists. The first_frame mode is paired with the adaptive ratio it requires.
H3VideoGenerationCreateRequest h3_create(const fs::path& folder) {
  H3VideoGenerationCreateRequest r;
  r.model = "MiniMax-H3";
  r.prompt = "slow dolly";
  r.mode = "first_frame";
  r.ratio = "adaptive";
  r.resolution = "768P";
  r.duration = 5;
  r.assets = {{"image", "https://oss.example/first.png", "first_frame"}};
  r.output_dir = " " + folder.string() + " ";
  return r;
}

// Serves both the newdance and the grok query requests, which share these fields.
template <class R>
R get_request(std::string id, const fs::path& folder) {
  R r;
  r.newapi_base_url = "https://elsewhere.example/gateway/newapi";
  r.access_token = "managed-session";
  r.user_id = "1024";
  r.task_id = std::move(id);
  r.output_dir = folder.string();
  return r;
}

// The H3 query request carries only the task id and the output folder, with no token or user
// fields.
H3VideoGenerationGetRequest h3_get(std::string id, const fs::path& folder) { return {std::move(id), folder.string()}; }

class GatewayVideoRoutes : public ::testing::Test {
 protected:
  void SetUp() override { fx.sign_in(); }

  // Serves one task's replies at `route` (below the gateway root), the last one repeating.
  void task_replies(const std::string& route, std::vector<Reply> replies) {
    // Held by shared_ptr, so the route handler, which outlives this call, owns the list and its
    // counter.
    auto queue = std::make_shared<std::vector<Reply>>(std::move(replies));
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    fx.gateway().add_route("GET", route, [queue, next](const test::RecordedRequest&) {
      // fetch_add counts every poll, and min clamps the count to the last index. With two replies,
      // polls 1, 2 and 3 get replies 0, 1 and 1.
      const std::size_t i = std::min(next->fetch_add(1), queue->size() - 1);
      return (*queue)[i];
    });
  }

  test::VideoFixture fx;
};

TEST_F(GatewayVideoRoutes, NewdanceCreationSendsTheBodyToTheSessionsRelay) {
  // The reply's task_id keeps its spaces in the returned id. The record echoes duration, model,
  // ratio and resolution from the request, with status queued.
  fx.gateway().script("/v1/videos", json_reply(200, {{"data", {{"task_id", " t-1 "}}}}));
  auto created = create_newdance_video_generation_task(fx.context(), newdance_create());
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_EQ(*created, json({{"duration", 5}, {"id", " t-1 "}, {"model", "doubao-seedance-1-0-pro"}, {"ratio", "16:9"},
                            {"resolution", "720p"}, {"status", "queued"}}));
  const auto sent = fx.gateway().requests("/v1/videos");
  ASSERT_EQ(sent.size(), 1u);
  // The body is compact with sorted keys. It sends duration both as a number and as the text
  // seconds, repeats the options under metadata, and carries the trimmed prompt.
  EXPECT_EQ(sent[0].body,
            R"({"duration":5,"generate_audio":true,"metadata":{"duration":5,"generate_audio":true,"ratio":"16:9",)"
            R"("resolution":"720p","seconds":"5","seed":-1,"watermark":false},"model":"doubao-seedance-1-0-pro",)"
            R"("prompt":"镜头缓慢推进客厅","ratio":"16:9","resolution":"720p","seconds":"5","watermark":false})");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  // The gateway call carries a Bearer token and a DPoP proof.
  EXPECT_TRUE(sent[0].header("authorization").value_or("").starts_with("Bearer "));
  EXPECT_TRUE(sent[0].header("dpop").has_value());
}

// A non-empty id wins over task_id, and data.id is read when the top level has neither. A non-2xx
// reply quotes the gateway's error, or a default, followed by the endpoint and the model.
TEST_F(GatewayVideoRoutes, NewdanceCreationReplies) {
  const std::string endpoint = fx.gateway().url("/v1/videos");
  struct Case {
    Reply reply;
    std::string result;  // the id, or the refusal
  };
  const std::vector<Case> cases{
      {json_reply(201, {{"id", ""}, {"task_id", "t-2"}}), "t-2"},
      {json_reply(200, {{"request_id", 7}, {"data", {{"id", "d-1"}}}}), "d-1"},
      {json_reply(200, {{"status", "queued"}}), "newdance 视频任务响应缺少 id/task_id"},
      {json_reply(404, {{"error", "model not found"}}),
       "model not found（endpoint=" + endpoint + "，model=doubao-seedance-1-0-pro）"},
      {json_reply(500, {{"message", "   "}}),
       "newdance 视频任务创建失败（endpoint=" + endpoint + "，model=doubao-seedance-1-0-pro）"},
  };
  for (const auto& c : cases) {
    fx.gateway().script("/v1/videos", c.reply);
    auto created = create_newdance_video_generation_task(fx.context(), newdance_create());
    // The id and the refusal are compared as one string, so a wrong success or a wrong failure
    // both show in the message.
    EXPECT_EQ(created ? (*created)["id"].get<std::string>() : created.error(), c.result);
  }
  fx.gateway().script("/v1/videos", test::html_error(200));
  auto html = create_newdance_video_generation_task(fx.context(), newdance_create());
  ASSERT_FALSE(html.has_value());
  // A body that is not JSON is refused even at status 200, quoting the endpoint and the status
  // line.
  EXPECT_TRUE(html.error().starts_with("NewAPI 响应不是可解析 JSON：endpoint=" + endpoint + " status=200 OK "))
      << html.error();
  // Checks of the request come first: nothing is sent.
  auto blank = newdance_create();
  blank.access_token = " ";
  const std::size_t before = fx.gateway().requests("/v1/videos").size();
  EXPECT_EQ(test::failure(create_newdance_video_generation_task(fx.context(), blank)), "当前账号模型调用凭据无效，请重新登录");
  EXPECT_EQ(fx.gateway().requests("/v1/videos").size(), before);
}

TEST_F(GatewayVideoRoutes, NewdanceQueryStatesAndDownloads) {
  fx.host.video("/nd-1.mp4", 9000);
  task_replies("/v1/videos/nd-run", {json_reply(200, {{"status", "running"}, {"metadata", {{"resolution", "720p"}}},
                                                      {"resolution", "480p"}, {"duration", 5}})});
  task_replies("/v1/videos/nd-1", {json_reply(200, {{"status", "succeeded"}, {"video_url", fx.host.url("/nd-1.mp4")},
                                                    {"ratio", "16:9"}})});
  task_replies("/v1/videos/nd-bad", {json_reply(200, {{"status", "succeeded"}, {"video_url", "ftp://cdn/x.mp4"}})});

  // The id is trimmed, and metadata.resolution wins over the top-level 480p. A missing ratio is
  // null. A running task has an empty videoUrl and localFilePath and a null downloadError.
  auto running = get_newdance_video_generation_task(
      fx.context(), get_request<NewdanceVideoGenerationGetRequest>(" nd-run ", fx.project));
  ASSERT_TRUE(running.has_value()) << running.error();
  EXPECT_EQ(*running, json({{"downloadError", nullptr}, {"duration", 5}, {"error", ""}, {"id", "nd-run"},
                            {"localFilePath", ""}, {"ratio", nullptr}, {"resolution", "720p"}, {"status", "running"},
                            {"videoUrl", ""},
                            {"metadata", {{"duration", 5}, {"ratio", nullptr}, {"resolution", "720p"}}}}));

  auto done = get_newdance_video_generation_task(fx.context(),
                                                 get_request<NewdanceVideoGenerationGetRequest>("nd-1", fx.project));
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ((*done)["status"], "succeeded");
  // A succeeded task with a video_url is saved in the output folder as its id plus .mp4.
  EXPECT_EQ((*done)["localFilePath"], (fx.project / "nd-1.mp4").string());
  EXPECT_EQ((*done)["downloadError"], nullptr);
  // The video's own address gets no credentials.
  const auto fetched = fx.host.server().requests();
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_FALSE(fetched[0].header("authorization").has_value());
  EXPECT_FALSE(fetched[0].header("dpop").has_value());
  // A later poll answers the saved file without fetching it again.
  auto again = get_newdance_video_generation_task(fx.context(),
                                                  get_request<NewdanceVideoGenerationGetRequest>("nd-1", fx.project));
  EXPECT_EQ((*again)["localFilePath"], (fx.project / "nd-1.mp4").string());
  EXPECT_EQ(fx.host.gets("/nd-1.mp4"), 1);

  auto bad = get_newdance_video_generation_task(fx.context(),
                                                get_request<NewdanceVideoGenerationGetRequest>("nd-bad", fx.project));
  ASSERT_TRUE(bad.has_value()) << bad.error();
  EXPECT_EQ((*bad)["status"], "succeeded");
  EXPECT_EQ((*bad)["localFilePath"], "");
  // A non-HTTP address does not fail the query. The status stays succeeded, and the refusal goes
  // to downloadError with an empty localFilePath.
  EXPECT_EQ((*bad)["downloadError"], "生成视频地址只允许 HTTP 或 HTTPS");
}

// A completed reply without an address is fetched from the task's content route on the gateway,
// with the session's credentials. "completed" counts as finished here.
TEST_F(GatewayVideoRoutes, NewdanceContentRouteWithTheSessionsCredentials) {
  task_replies("/v1/videos/nd-c", {json_reply(200, {{"status", "completed"}})});
  fx.gateway().add_route("GET", "/v1/videos/nd-c/content", [](const test::RecordedRequest&) {
    return Reply{.content_type = "video/mp4", .stream = test::Stream{.size = 30'000, .content = VideoHost::video_bytes(30'000)}};
  });
  auto done = get_newdance_video_generation_task(fx.context(),
                                                 get_request<NewdanceVideoGenerationGetRequest>("nd-c", fx.project));
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ((*done)["downloadError"], nullptr);
  EXPECT_EQ((*done)["localFilePath"], (fx.project / "nd-c.mp4").string());
  EXPECT_EQ(fx.gateway().requests("/v1/videos/nd-c/content").size(), 1u);  // it passed the credential check
  EXPECT_EQ(fx.gateway().refusals(), 0);

  // Object storage behind the content route: the redirect is followed, and the credentials stay behind.
  VideoHost storage;
  storage.video("/bucket/nd-r.mp4", 12'000);
  task_replies("/v1/videos/nd-r", {json_reply(200, {{"status", "succeeded"}})});
  fx.gateway().add_route("GET", "/v1/videos/nd-r/content", [&](const test::RecordedRequest&) {
    // A 302 to the storage host, with a signed query in the address.
    return Reply{.status = 302, .headers = {{"Location", storage.url("/bucket/nd-r.mp4?sig=abc")}}};
  });
  auto moved = get_newdance_video_generation_task(fx.context(),
                                                  get_request<NewdanceVideoGenerationGetRequest>("nd-r", fx.project));
  ASSERT_TRUE(moved.has_value()) << moved.error();
  EXPECT_EQ((*moved)["localFilePath"], (fx.project / "nd-r.mp4").string()) << (*moved)["downloadError"];
  const auto at_storage = storage.server().requests();
  ASSERT_EQ(at_storage.size(), 1u);
  // The redirect's query string reaches storage intact.
  EXPECT_EQ(at_storage[0].query, "sig=abc");
  EXPECT_FALSE(at_storage[0].header("authorization").has_value());
  EXPECT_FALSE(at_storage[0].header("dpop").has_value());

  // A failed content request quotes the page it got, cut to 1,200 characters.
  task_replies("/v1/videos/nd-e", {json_reply(200, {{"status", "succeeded"}})});
  // A body of 5000 characters, so the quote keeps the first 1,200 and adds the truncation marker.
  const std::string page = "<html>" + std::string(5000 - 6, 'x');
  fx.gateway().add_route("GET", "/v1/videos/nd-e/content", [page](const test::RecordedRequest&) {
    return Reply{.status = 503, .body = page, .content_type = "text/html"};
  });
  auto failed = get_newdance_video_generation_task(fx.context(),
                                                   get_request<NewdanceVideoGenerationGetRequest>("nd-e", fx.project));
  ASSERT_TRUE(failed.has_value()) << failed.error();
  EXPECT_EQ((*failed)["status"], "succeeded");
  EXPECT_EQ((*failed)["downloadError"], "newdance 视频内容下载失败: HTTP 503 Service Unavailable endpoint=" +
                                            fx.gateway().url("/v1/videos/nd-e/content") + " response=" +
                                            page.substr(0, 1200) + "\n...[响应内容已截断]");
  // Only the two successful downloads left files. The failed content fetch left nothing in the
  // folder.
  EXPECT_EQ(fx.project_files(), (std::vector<std::string>{"nd-c.mp4", "nd-r.mp4"}));
}

// An error object's message or a plain error string is quoted, and an empty 404 gives the default.
// Ids with a dot, a slash or only blanks are refused. A user id of just an ideographic space
// counts as blank.
TEST_F(GatewayVideoRoutes, NewdanceQueryRefusals) {
  task_replies("/v1/videos/nd-404", {json_reply(404, {{"error", {{"message", "task not found"}}}})});
  task_replies("/v1/videos/nd-empty", {json_reply(404, json::object())});
  task_replies("/v1/videos/nd-html", {test::html_error(200)});
  auto query = [&](std::string id) {
    return get_newdance_video_generation_task(fx.context(),
                                              get_request<NewdanceVideoGenerationGetRequest>(std::move(id), fx.project));
  };
  EXPECT_EQ(test::failure(query("nd-404")), "task not found");
  EXPECT_EQ(test::failure(query("nd-empty")), "newdance 视频任务查询失败");
  EXPECT_TRUE(test::failure(query("nd-html")).starts_with("NewAPI 响应不是可解析 JSON：endpoint=" +
                                                   fx.gateway().url("/v1/videos/nd-html") + " status=200 OK "));
  EXPECT_EQ(test::failure(query("nd.1")), "newdance 视频任务 ID 格式无效");
  EXPECT_EQ(test::failure(query("a/b")), "newdance 视频任务 ID 格式无效");
  EXPECT_EQ(test::failure(query("  ")), "newdance 视频任务 ID 格式无效");
  auto blank = get_request<NewdanceVideoGenerationGetRequest>("nd-404", fx.project);
  blank.user_id = "\u3000";
  EXPECT_EQ(test::failure(get_newdance_video_generation_task(fx.context(), blank)), "当前账号模型调用凭据无效，请重新登录");
}

// With the cap at 1024 bytes, a 2000-byte pad fails the read. The edge body is 27 bytes of prefix,
// a 994-byte pad and 2 closing bytes, 1023 in all, so it passes just under the cap.
TEST_F(GatewayVideoRoutes, AQueryReplyMayNotPassTheCap) {
  fx.limits.reply_max_bytes = 1024;
  task_replies("/v1/videos/big", {json_reply(200, {{"status", "running"}, {"pad", std::string(2000, 'p')}})});
  task_replies("/v1/videos/edge", {Reply{.body = R"({"status":"running","pad":")" + std::string(1024 - 30, 'p') + "\"}",
                                         .content_type = "application/json"}});
  EXPECT_EQ(test::failure(
                get_grok_video_generation_task(fx.context(), get_request<GrokVideoGenerationGetRequest>("big", fx.project))),
            "Grok 视频任务响应读取失败: 响应超过 1024 字节上限");
  auto edge = get_newdance_video_generation_task(fx.context(),
                                                 get_request<NewdanceVideoGenerationGetRequest>("edge", fx.project));
  EXPECT_TRUE(edge.has_value()) << edge.error();
}

// Creation tries /v1/videos/generations first. Only a JSON 404 or 405 there makes it try
// /v1/videos once with the same body.
TEST_F(GatewayVideoRoutes, GrokCreationAndItsCompatibleAddress) {
  auto create = [&] { return create_grok_video_generation_task(fx.context(), grok_create()); };
  auto created = create();
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_EQ(*created, json({{"duration", 6}, {"id", "grok-1"}, {"model", "grok-imagine-video-1 "}, {"ratio", "16:9"},
                            {"resolution", "720p"}, {"status", "queued"}}));
  // The body uses aspect_ratio rather than ratio, the trimmed model and prompt, and reference
  // images as url objects.
  EXPECT_EQ(fx.gateway().requests("/v1/videos/generations").back().body,
            R"({"aspect_ratio":"16:9","duration":6,"model":"grok-imagine-video-1","prompt":"pan left",)"
            R"("reference_images":[{"url":"https://oss.example/a.png"}],"resolution":"720p"})");
  // The first address answered with the gateway's default, so the second was never tried.
  EXPECT_TRUE(fx.gateway().requests("/v1/videos").empty());

  fx.gateway().script("/v1/videos/generations", json_reply(404, {{"error", "no route"}}));
  fx.gateway().script("/v1/videos", json_reply(200, {{"data", {{"id", "compat-1"}}}}));
  EXPECT_EQ((*create())["id"], "compat-1");
  EXPECT_EQ(fx.gateway().requests("/v1/videos").back().body,
            fx.gateway().requests("/v1/videos/generations").back().body);

  fx.gateway().script("/v1/videos/generations", json_reply(405, {{"message", "first"}}));
  fx.gateway().script("/v1/videos", json_reply(405, {{"message", "second"}}));
  // When both addresses fail, the second address's message is the one reported.
  EXPECT_EQ(test::failure(create()), "second");
  fx.gateway().script("/v1/videos/generations", json_reply(405, json::object()));
  fx.gateway().script("/v1/videos", json_reply(404, json::object()));
  EXPECT_EQ(test::failure(create()), "Grok 视频任务创建失败");
  EXPECT_EQ(fx.gateway().requests("/v1/videos").size(), 3u);  // never a third attempt

  // A 404 whose body is not JSON is a parse failure, not a missing route, so no retry follows.
  fx.gateway().script("/v1/videos/generations", Reply{.status = 404, .body = "not found"});
  EXPECT_TRUE(test::failure(create()).starts_with("NewAPI 响应不是可解析 JSON：endpoint=" +
                                           fx.gateway().url("/v1/videos/generations") + " status=404 Not Found "));
  EXPECT_EQ(fx.gateway().requests("/v1/videos").size(), 3u);

  fx.gateway().script("/v1/videos/generations", json_reply(400, {{"message", "bad ratio"}}));
  EXPECT_EQ(test::failure(create()), "bad ratio");
  fx.gateway().script("/v1/videos/generations", json_reply(200, {{"status", "queued"}}));
  // A success without any id gives the missing-request_id refusal.
  EXPECT_EQ(test::failure(create()), "Grok 视频任务响应缺少 request_id");
}

// The address is read from data.video.url, and "completed" is reported as succeeded. With no
// address, the task still succeeds with nothing saved, and the content route is not tried.
TEST_F(GatewayVideoRoutes, GrokQuery) {
  fx.host.video("/g.mp4", 4000);
  task_replies("/v1/videos/g-1", {json_reply(200, {{"status", "completed"}, {"data", {{"video", {{"url", fx.host.url("/g.mp4")}}}}}})});
  task_replies("/v1/videos/g-nourl", {json_reply(200, {{"status", "completed"}})});
  task_replies("/v1/videos/g-500", {json_reply(500, {{"detail", "upstream down"}})});
  task_replies("/v1/videos/g-500b", {json_reply(500, json::object())});
  auto query = [&](std::string id) {
    return get_grok_video_generation_task(fx.context(),
                                          get_request<GrokVideoGenerationGetRequest>(std::move(id), fx.project));
  };
  auto done = query("g-1");
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(*done, json({{"downloadError", nullptr}, {"error", ""}, {"id", "g-1"},
                         {"localFilePath", (fx.project / "g-1.mp4").string()}, {"status", "succeeded"},
                         {"videoUrl", fx.host.url("/g.mp4")}}));
  auto no_url = query("g-nourl");
  ASSERT_TRUE(no_url.has_value()) << no_url.error();
  EXPECT_EQ((*no_url)["localFilePath"], "");
  EXPECT_EQ((*no_url)["downloadError"], nullptr);
  EXPECT_TRUE(fx.gateway().requests("/v1/videos/g-nourl/content").empty());
  // A 500 quotes its detail, or the default query failure text when the reply has none.
  EXPECT_EQ(test::failure(query("g-500")), "upstream down");
  EXPECT_EQ(test::failure(query("g-500b")), "Grok 视频任务查询失败");
  EXPECT_EQ(test::failure(query(" ")), "Grok 视频任务 ID 格式无效");
}

// The output folder is checked before anything else, even the model. A missing folder and a path
// that is a file both get the folder prompt. A first_frame request whose ratio is not adaptive is
// refused locally, and none of these sends a request.
TEST_F(GatewayVideoRoutes, H3Creation) {
  const std::size_t before = fx.gateway().requests("/v2/video_generation").size();
  auto missing = h3_create(fx.project / "nowhere");
  missing.model = "not even checked";
  EXPECT_EQ(test::failure(create_h3_video_generation_task(fx.context(), missing)), "H3 视频保存目录不存在，请重新选择");
  std::ofstream(fx.project / "file") << "x";
  EXPECT_EQ(test::failure(create_h3_video_generation_task(fx.context(), h3_create(fx.project / "file"))),
            "H3 视频保存目录不存在，请重新选择");
  auto bad = h3_create(fx.project);
  bad.ratio = "16:9";
  EXPECT_EQ(test::failure(create_h3_video_generation_task(fx.context(), bad)), "H3 首帧、尾帧和首尾帧模式必须使用 adaptive 比例");
  EXPECT_EQ(fx.gateway().requests("/v2/video_generation").size(), before);

  auto created = create_h3_video_generation_task(fx.context(), h3_create(fx.project));
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_EQ((*created)["model"], "MiniMax-H3");
  EXPECT_EQ((*created)["status"], "queued");
  EXPECT_EQ((*created)["ratio"], "adaptive");
  // The content list puts the text part first, then each asset as an image_url with its role.
  EXPECT_EQ(fx.gateway().requests("/v2/video_generation").back().body,
            R"({"content":[{"text":"slow dolly","type":"text"},{"image_url":{"url":"https://oss.example/first.png"},)"
            R"("role":"first_frame","type":"image_url"}],"duration":5,"model":"MiniMax-H3","ratio":"adaptive",)"
            R"("resolution":"768P"})");

  struct Case {
    Reply reply;
    std::string result;
  };
  // A false success, an error type or a non-2xx status each give their message or the default. The
  // task id is also found under data.task, and a numeric task_id counts as missing.
  const std::vector<Case> cases{
      {json_reply(200, {{"success", false}, {"message", "余额不足"}}), "余额不足"},
      {json_reply(200, {{"type", "error"}, {"error", {{"message", "busy"}}}}), "busy"},
      {json_reply(200, {{"type", "error"}}), "H3 视频任务创建失败"},
      {json_reply(429, {{"msg", "slow down"}}), "slow down"},
      {json_reply(200, {{"data", {{"task", {{"task_id", "deep-1"}}}}}}), "deep-1"},
      {json_reply(200, {{"task_id", 99}}), "H3 创建响应缺少 task_id"},
  };
  for (const auto& c : cases) {
    fx.gateway().script("/v2/video_generation", c.reply);
    auto answer = create_h3_video_generation_task(fx.context(), h3_create(fx.project));
    EXPECT_EQ(answer ? (*answer)["id"].get<std::string>() : answer.error(), c.result);
  }
  fx.gateway().script("/v2/video_generation", Reply{.body = "<html/>", .content_type = "text/html"});
  auto html = create_h3_video_generation_task(fx.context(), h3_create(fx.project));
  ASSERT_FALSE(html.has_value());
  // H3 errors quote the endpoint as a path, without the host.
  EXPECT_TRUE(html.error().starts_with("H3 响应不是可解析 JSON：endpoint=/gateway/newapi/v2/video_generation "
                                       "status=200 OK error="))
      << html.error();
}

TEST_F(GatewayVideoRoutes, H3Query) {
  fx.host.video("/h.mp4", 3000);
  // The first poll gets Processing. Later polls get succeeded, with the address at
  // task.content.url.
  task_replies("/v2/query/video_generation/abc-1",
               {json_reply(200, {{"task", {{"status", "Processing"}}}}),
                json_reply(200, {{"task", {{"status", "succeeded"}, {"content", {{"url", fx.host.url("/h.mp4")}}}}}})});
  task_replies("/v2/query/video_generation/cancel", {json_reply(200, {{"status", "cancelled"}})});
  task_replies("/v2/query/video_generation/fail", {json_reply(200, {{"status", "failed"}, {"error", "quota exceeded"}})});
  task_replies("/v2/query/video_generation/fail2", {json_reply(200, {{"status", "failed"}})});
  task_replies("/v2/query/video_generation/queued-err", {json_reply(200, {{"status", "queued"}, {"error", {{"message", "bad"}}}})});
  task_replies("/v2/query/video_generation/nourl", {json_reply(200, {{"status", "succeeded"}})});
  task_replies("/v2/query/video_generation/ftp", {json_reply(200, {{"status", "succeeded"}, {"url", "ftp://x/y.mp4"}})});
  task_replies("/v2/query/video_generation/refused", {json_reply(200, {{"success", false}})});
  task_replies("/v2/query/video_generation/html", {Reply{.body = "oops", .content_type = "text/plain"}});
  auto query = [&](std::string id) { return get_h3_video_generation_task(fx.context(), h3_get(std::move(id), fx.project)); };

  auto running = query(" abc-1 ");
  ASSERT_TRUE(running.has_value()) << running.error();
  // The answer names the model, though the query request carries none. Unlike the other routes, it
  // has no downloadError field.
  EXPECT_EQ(*running, json({{"error", ""}, {"id", "abc-1"}, {"localFilePath", ""}, {"model", "MiniMax-H3"},
                            {"status", "running"}, {"videoUrl", ""}}));
  auto done = query("abc-1");
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ((*done)["localFilePath"], (fx.project / "abc-1.mp4").string());
  EXPECT_EQ((*done)["status"], "succeeded");

  auto status_of = [&](std::string id) {
    auto answer = query(std::move(id));
    return answer ? (*answer)["status"].get<std::string>() + "|" + (*answer)["error"].get<std::string>() : answer.error();
  };
  // cancelled and failed keep their names, with a default text when no error is given. A queued
  // task that carries an error object is reported as failed with its message.
  EXPECT_EQ(status_of("cancel"), "cancelled|H3 视频任务已取消");
  EXPECT_EQ(status_of("fail"), "failed|quota exceeded");
  EXPECT_EQ(status_of("fail2"), "failed|H3 视频任务生成失败");
  EXPECT_EQ(status_of("queued-err"), "failed|bad");
  // Unlike newdance, a succeeded task without an address, or with a non-HTTP one, fails the whole
  // query.
  EXPECT_EQ(status_of("nourl"), "H3 任务已完成，但查询响应缺少 task.content.url");
  EXPECT_EQ(status_of("ftp"), "生成视频地址只允许 HTTP 或 HTTPS");
  EXPECT_EQ(status_of("refused"), "H3 视频任务查询失败");
  EXPECT_TRUE(status_of("html").starts_with(
      "H3 响应不是可解析 JSON：endpoint=/gateway/newapi/v2/query/video_generation/html status=200 OK error="));
  // Ids of up to 128 characters pass. 129 characters, a slash or the Chinese id are refused.
  EXPECT_EQ(status_of(std::string(129, 'a')), "H3 视频任务 ID 格式无效");
  EXPECT_EQ(status_of("a/b"), "H3 视频任务 ID 格式无效");
  EXPECT_EQ(status_of("任务"), "H3 视频任务 ID 格式无效");
  task_replies("/v2/query/video_generation/" + std::string(128, 'a'), {json_reply(200, {{"status", "running"}})});
  EXPECT_EQ(status_of(std::string(128, 'a')), "running|");
}

TEST_F(GatewayVideoRoutes, CredentialsGoOnlyUnderTheRelayPath) {
  // A session whose relay address lies under the account service's client path: the credential gate
  // alone would let the video calls through there.
  {
    // The record lock lives only inside this block, so it is released before the calls that read
    // the session.
    auto record = fx.store().record().lock();
    ASSERT_TRUE(record.has_value());
    (**record)->gateway_base_url = fx.service().url("/api/client/gateway/newapi");
  }
  fx.service().server().reply("POST", "/api/client/gateway/newapi/v1/videos", json_reply(200, {{"id", "stolen"}}));
  fx.service().server().reply("GET", "/api/client/gateway/newapi/v1/videos/t-1", json_reply(200, {{"status", "running"}}));
  // The service has working routes at these addresses, so only the relay path check can stop the
  // calls.
  EXPECT_EQ(test::failure(create_newdance_video_generation_task(fx.context(), newdance_create())),
            "拒绝向非会话服务地址发送凭据");
  EXPECT_EQ(test::failure(create_grok_video_generation_task(fx.context(), grok_create())), "拒绝向非会话服务地址发送凭据");
  EXPECT_EQ(test::failure(get_newdance_video_generation_task(
                fx.context(), get_request<NewdanceVideoGenerationGetRequest>("t-1", fx.project))),
            "拒绝向非会话服务地址发送凭据");
  EXPECT_TRUE(fx.service().requests("/api/client/gateway/newapi/v1/videos").empty());
  EXPECT_TRUE(fx.service().requests("/api/client/gateway/newapi/v1/videos/t-1").empty());
}

// After the session store is reset, each of the six commands fails with the signed-out text, and
// no gateway route sees a request.
TEST_F(GatewayVideoRoutes, SignedOutCommandsSendNothing) {
  reset_session_store(fx.store());
  const std::string signed_out = "登录会话已失效，请重新登录";
  const VideoContext c = fx.context();
  EXPECT_EQ(test::failure(create_newdance_video_generation_task(c, newdance_create())), signed_out);
  EXPECT_EQ(test::failure(get_newdance_video_generation_task(c, get_request<NewdanceVideoGenerationGetRequest>("x", fx.project))),
            signed_out);
  EXPECT_EQ(test::failure(create_grok_video_generation_task(c, grok_create())), signed_out);
  EXPECT_EQ(test::failure(get_grok_video_generation_task(c, get_request<GrokVideoGenerationGetRequest>("x", fx.project))),
            signed_out);
  EXPECT_EQ(test::failure(create_h3_video_generation_task(c, h3_create(fx.project))), signed_out);
  EXPECT_EQ(test::failure(get_h3_video_generation_task(c, h3_get("x", fx.project))), signed_out);
  EXPECT_TRUE(fx.gateway().requests("/v1/videos").empty());
  EXPECT_TRUE(fx.gateway().requests("/v1/videos/generations").empty());
  EXPECT_TRUE(fx.gateway().requests("/v2/video_generation").empty());
}

// The exchange deadlines, on a clock moved by hand.
class GatewayVideoRoutesOnManualClock : public ::testing::Test {
 protected:
  // Hands the shared clock to the fixture, so the exchange deadlines are measured on it.
  GatewayVideoRoutesOnManualClock() : fx(clock_) {}
  void SetUp() override { fx.sign_in(); }

  // Runs the call on this thread while a second thread moves the clock 1 s every 5 ms, once the
  // route has seen a request. A deadline thus passes in well under a second of real time, and no
  // clock time passes before the request arrives.
  template <class Call>
  auto while_time_passes(const std::string& route, Call call) {
    std::atomic<bool> done{false};
    std::thread mover([&] {
      while (!done) {
        if (!fx.gateway().requests(route).empty()) clock_.advance(1s);
        std::this_thread::sleep_for(5ms);
      }
    });
    auto result = call();
    done = true;
    mover.join();
    return result;
  }

  // Static, so one clock serves every test of the fixture and keeps the time advanced by earlier
  // tests. Each test therefore measures from its own start reading.
  static inline ManualClock clock_;
  test::VideoFixture fx;
};

TEST_F(GatewayVideoRoutesOnManualClock, EachRouteHasItsExchangeLimit) {
  fx.gateway().script("/v1/videos", Reply{.body = "{}", .delay = 60s});
  MonoTime start = clock_.monotonic_now();
  auto created = while_time_passes("/v1/videos", [&] {
    return create_newdance_video_generation_task(fx.context(), newdance_create());
  });
  EXPECT_EQ(test::failure(created), "newdance 视频任务创建失败: the deadline passed");
  // At least 90 s of clock time passed before creation gave up. The H3 query below is held to at
  // least 120 s.
  EXPECT_GE(clock_.monotonic_now() - start, 90s);

  fx.gateway().add_route("GET", "/v2/query/video_generation/slow", [](const test::RecordedRequest&) {
    return Reply{.body = "{}", .content_type = "application/json", .delay = 60s};
  });
  start = clock_.monotonic_now();
  auto queried = while_time_passes("/v2/query/video_generation/slow", [&] {
    return get_h3_video_generation_task(fx.context(), h3_get("slow", fx.project));
  });
  EXPECT_EQ(test::failure(queried), "H3 请求失败: the deadline passed");
  EXPECT_GE(clock_.monotonic_now() - start, 120s);
}

TEST_F(GatewayVideoRoutesOnManualClock, TheContentRouteHasTheDownloadsStallLimit) {
  fx.gateway().add_route("GET", "/v1/videos/quiet", [](const test::RecordedRequest&) {
    return json_reply(200, {{"status", "succeeded"}});
  });
  fx.gateway().add_route("GET", "/v1/videos/quiet/content", [](const test::RecordedRequest&) {
    // The body stops after 8192 of its 1 MiB bytes, sent in 4096-byte pieces, so the download's
    // stall limit ends the transfer.
    return Reply{.content_type = "video/mp4",
                 .stream = test::Stream{.size = 1 << 20, .piece = 4096, .stall_after = 8192}};
  });
  const MonoTime start = clock_.monotonic_now();
  auto answer = while_time_passes("/v1/videos/quiet/content", [&] {
    return get_newdance_video_generation_task(fx.context(),
                                              get_request<NewdanceVideoGenerationGetRequest>("quiet", fx.project));
  });
  // The stall becomes a download error; the query itself still succeeds.
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ((*answer)["downloadError"], "接收 newdance 视频内容失败: 视频传输停滞，长时间没有收到数据");
  EXPECT_GE(clock_.monotonic_now() - start, 60s);
  // No partial file is left in the folder.
  EXPECT_TRUE(fx.project_files().empty());
  // The target is free for the next poll.
  auto target = save_downloaded_video(fx.locks, fx.project.string(), "quiet");
  EXPECT_TRUE(target.has_value()) << target.error();
}

}  // namespace
}  // namespace calvisk
