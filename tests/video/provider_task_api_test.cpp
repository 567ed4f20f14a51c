// Video tasks on the provider's own task API, against the loopback provider peer: the tasks address from
// each accepted form of the root, the Bearer key (trimmed, to that root only), the create and query
// answers, their failures, and the limit of each request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/video_request_builders.hpp"
#include "support/provider_task_peer.hpp"
#include "support/test_server.hpp"
#include "video/provider_task_api.hpp"

namespace calvisk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::ProviderTaskPeer;
using test::Reply;

// Serialises the JSON body and marks it as application/json, so the client under test parses these
// answers as JSON rather than as an HTML error page.
Reply json_reply(int status, const json& body) {
  return Reply{.status = status, .body = body.dump(), .content_type = "application/json"};
}

// Records the arguments of one call to the injected downloader, so a test can check whether it ran
// and with which video address, folder and trimmed task id.
struct DownloadCall {
  std::string address;
  std::string output_dir;
  std::string task_id;
};

// Each test gets a fresh peer, fresh settings and an empty download log; `peer` must be built
// before `query` and the tests call `root_url()`.
class ProviderTasks : public testing::Test {
 protected:
  // The key carries spaces and a tab, and the prompt and asset URL are padded, so every test sends
  // untrimmed input; the expected Bearer header below shows the key arrives trimmed.
  VideoGenerationCreateRequest creation(std::string root) const {
    return {.api_base_url = std::move(root), .api_key = "  sk-test-key\t", .model = "doubao-seedance-2-0-260128",
            .prompt = " a calm room ", .ratio = "16:9", .resolution = "720p", .duration = 5, .generate_audio = true,
            .web_search = true, .assets = {{"image", " https://cdn.example/ref.png "}}};
  }
  // The key is space-padded here too; the id is passed through as given, so callers can test
  // trimming of the id.
  VideoGenerationGetRequest query(std::string id) const {
    return {.api_base_url = peer.root_url(), .api_key = " sk-test-key ", .task_id = std::move(id), .output_dir = "/out"};
  }
  // By default each call reports success with a saved path of /out/task.mp4; passing an unexpected
  // value makes the download step fail with that text.
  FinishedVideoDownload recorder(std::expected<std::string, std::string> outcome = std::string("/out/task.mp4")) {
    return [this, outcome](std::string_view address, std::string_view output_dir, std::string_view task_id) {
      downloads.push_back({std::string(address), std::string(output_dir), std::string(task_id)});
      return outcome;
    };
  }

  ProviderTaskPeer peer;
  VideoProviderSettings settings;
  std::vector<DownloadCall> downloads;
};

// Every form must reach the same tasks path with an empty query string: the trailing slash, query
// and fragment, and the outer spaces are all dropped.
TEST_F(ProviderTasks, CreatesATaskAtTheTasksAddressOfAnyAcceptedRoot) {
  const std::string root = peer.root_url();
  const std::string forms[] = {root, root + "/", root + "/api/v3", root + "/api/v3/",
                               root + "/api/v3/contents/generations/tasks", root + "/api/v3/contents/generations/tasks/?x=1#f",
                               " " + root + " "};
  for (const std::string& form : forms) {
    SCOPED_TRACE(form);
    const auto created = create_video_generation_task(settings, creation(form));
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ((*created)["status"], "queued");
    const auto requests = peer.requests();
    EXPECT_EQ(requests.back().method, "POST");
    EXPECT_EQ(requests.back().path, "/api/v3/contents/generations/tasks");
    EXPECT_EQ(requests.back().query, "");
  }
  // The peer refused none of the seven creations, so the trimmed key matched on each one.
  EXPECT_EQ(peer.refusals(), 0);

  const auto request = peer.requests().back();
  EXPECT_EQ(request.header("authorization"), "Bearer sk-test-key");
  EXPECT_EQ(request.header("content-type"), "application/json");
  // The body must equal the shared request builder's output for the same input, so any trimming or
  // mapping of prompt and assets belongs to that builder.
  EXPECT_EQ(json::parse(request.body), *build_yundance_video_request(creation(root)));
  // Only a plain Bearer key goes out; a header named exactly DPoP must not appear.
  for (const auto& [name, value] : request.headers) EXPECT_NE(name, "DPoP");
}

TEST_F(ProviderTasks, CreateAnswerEchoesTheRequest) {
  // The provider answers a padded id and the status "running".
  peer.script(json_reply(200, {{"id", "  cgt-spaced  "}, {"status", "running"}}));
  // The answer keeps the id exactly as given, padding included, reports "queued" whatever status
  // the provider sent, and fills resolution, ratio, duration and model from the request.
  EXPECT_EQ(create_video_generation_task(settings, creation(peer.root_url())),
            json({{"id", "  cgt-spaced  "}, {"status", "queued"}, {"resolution", "720p"}, {"ratio", "16:9"},
                  {"duration", 5}, {"model", "doubao-seedance-2-0-260128"}}));
}

TEST_F(ProviderTasks, CreateFailures) {
  struct Case {
    const char* label;
    Reply reply;
    std::string error;  // exact, or a prefix when it ends with ": "
  };
  // A numeric, blank or absent id all give the same missing-id error; error.message is passed
  // through verbatim; a non-2xx reply without a message gives the generic creation error; an
  // unparsable body, at any status, gives the parse prefix plus a detail.
  const Case cases[] = {
      {"id is a number", json_reply(200, {{"id", 12}}), "视频任务响应缺少任务 ID"},
      {"id is blank", json_reply(200, {{"id", "  "}}), "视频任务响应缺少任务 ID"},
      {"no id", json_reply(200, json::object()), "视频任务响应缺少任务 ID"},
      {"the provider's message", json_reply(400, {{"error", {{"code", "InvalidParameter"}, {"message", "bad ratio"}}}}),
       "bad ratio"},
      {"no message", json_reply(500, {{"code", 1}}), "视频任务创建失败"},
      {"an HTML page", test::html_error(502), "视频任务响应解析失败: "},
      {"a 2xx page that is not JSON", Reply{.status = 200, .body = "ok"}, "视频任务响应解析失败: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    peer.script(c.reply);
    const auto created = create_video_generation_task(settings, creation(peer.root_url()));
    ASSERT_FALSE(created);
    if (c.error.ends_with(": ")) EXPECT_TRUE(created.error().starts_with(c.error)) << created.error();
    else EXPECT_EQ(created.error(), c.error);
  }
  // Only the key differs from a valid request; the expected text is the one the peer answers for a
  // wrong key, which is passed through like any provider message.
  auto wrong_key = creation(peer.root_url());
  wrong_key.api_key = "sk-other";
  EXPECT_EQ(create_video_generation_task(settings, wrong_key), std::unexpected(std::string("the API key is not valid")));
}

// Each case breaks one rule, and the zero request count at the end proves all of them are rejected
// before any network traffic.
TEST_F(ProviderTasks, RequestAndAddressRulesComeBeforeAnyRequest) {
  struct Case {
    VideoGenerationCreateRequest request;
    std::string error;
  };
  // Copies a valid request and applies one change, so each case differs from a good request in
  // exactly one field.
  auto with = [&](auto change) {
    auto request = creation(peer.root_url());
    change(request);
    return request;
  };
  // Duration 3 falls below the 4-15 range; a data: URL asset must be relayed first; plain http is
  // refused for a non-loopback host; a root ending in /v1 is neither a bare root nor the full
  // tasks path; "::" fails URL parsing, and the parser's text follows the colon.
  const Case cases[] = {
      {with([](auto& r) { r.api_key = " "; }), "yundance API Key 不能为空"},
      {with([](auto& r) { r.duration = 3; }), "当前 yundance 2.0 视频时长必须在 4-15 秒之间"},
      {with([](auto& r) { r.assets = {{"image", "data:image/png;base64,AAAA"}}; }),
       "参考素材必须先通过 PictShare OSS 中转为公网 URL"},
      {with([](auto& r) { r.api_base_url = "http://provider.example.com"; }),
       "yundance API 地址必须使用 HTTPS；仅本机调试允许 HTTP"},
      {with([&](auto& r) { r.api_base_url = peer.root_url() + "/v1"; }),
       "yundance API 地址应填写服务根地址，或完整的 /api/v3/contents/generations/tasks 地址"},
      {with([](auto& r) { r.api_base_url = "::"; }), "yundance API 地址无效: relative URL without a base"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(create_video_generation_task(settings, c.request), std::unexpected(c.error));
  }
  // A blank key or id gives the missing-field error; an id with a slash, a space, non-ASCII text,
  // or equal to ".." gives the format error, before any request or download.
  const VideoGenerationGetRequest queries[] = {
      {peer.root_url(), "  ", "cgt-1", "/out"},         {peer.root_url(), "sk-test-key", " ", "/out"},
      {peer.root_url(), "sk-test-key", "a/b", "/out"},  {peer.root_url(), "sk-test-key", "a b", "/out"},
      {peer.root_url(), "sk-test-key", "任务", "/out"}, {peer.root_url(), "sk-test-key", "..", "/out"},
  };
  const std::string errors[] = {"查询视频任务缺少 API Key 或任务 ID", "查询视频任务缺少 API Key 或任务 ID",
                                "视频任务 ID 格式无效", "视频任务 ID 格式无效", "视频任务 ID 格式无效",
                                "视频任务 ID 格式无效"};
  for (std::size_t i = 0; i < std::size(queries); ++i) {
    EXPECT_EQ(query_video_generation_task(settings, queries[i], recorder()), std::unexpected(errors[i])) << i;
  }
  EXPECT_EQ(peer.server().request_count(), 0u);
  EXPECT_TRUE(downloads.empty());
}

TEST_F(ProviderTasks, QueryAnswersTheProvidersWords) {
  struct Case {
    const char* label;
    json task;
    json answer;  // without "id"
    bool downloads = false;
  };
  // A missing status reads as "queued"; error.message is lifted to a plain string; absent fields
  // come back null or empty; only the exact lowercase "succeeded" with a video_url triggers a
  // download, so "Succeeded" still shows its URL but has no local file.
  const Case cases[] = {
      {"no status", {{"id", "t"}}, {{"status", "queued"}, {"error", ""}, {"videoUrl", ""}, {"localFilePath", ""},
                                    {"resolution", nullptr}, {"ratio", nullptr}, {"duration", nullptr}}},
      {"failed with a message",
       {{"status", "failed"}, {"error", {{"code", "X"}, {"message", "sensitive content"}}}, {"duration", 5}},
       {{"status", "failed"}, {"error", "sensitive content"}, {"videoUrl", ""}, {"localFilePath", ""},
        {"resolution", nullptr}, {"ratio", nullptr}, {"duration", 5}}},
      {"succeeded without a video",
       {{"status", "succeeded"}, {"content", {{"last_frame_url", "x"}}}, {"resolution", "720p"}},
       {{"status", "succeeded"}, {"error", ""}, {"videoUrl", ""}, {"localFilePath", ""}, {"resolution", "720p"},
        {"ratio", nullptr}, {"duration", nullptr}}},
      {"other capitals are not finished",
       {{"status", "Succeeded"}, {"content", {{"video_url", "https://cdn.example/v.mp4"}}}},
       {{"status", "Succeeded"}, {"error", ""}, {"videoUrl", "https://cdn.example/v.mp4"}, {"localFilePath", ""},
        {"resolution", nullptr}, {"ratio", nullptr}, {"duration", nullptr}}},
      {"succeeded with a video",
       {{"status", "succeeded"}, {"content", {{"video_url", "https://cdn.example/v.mp4"}}}, {"ratio", "16:9"},
        {"resolution", "720p"}, {"duration", 5}},
       {{"status", "succeeded"}, {"error", ""}, {"videoUrl", "https://cdn.example/v.mp4"},
        {"localFilePath", "/out/task.mp4"}, {"resolution", "720p"}, {"ratio", "16:9"}, {"duration", 5}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The download log is cleared per case so the size check below counts only this case's calls.
    downloads.clear();
    peer.set_task("cgt-7", c.task);
    // The padded id "  cgt-7 " must resolve to the task stored as cgt-7.
    const auto answer = query_video_generation_task(settings, query("  cgt-7 "), recorder());
    // Every answer also carries the trimmed id, which the table leaves out.
    json expected = c.answer;
    expected["id"] = "cgt-7";
    EXPECT_EQ(answer, expected);
    ASSERT_EQ(downloads.size(), c.downloads ? 1u : 0u);
    if (c.downloads) {
      EXPECT_EQ(downloads[0].address, "https://cdn.example/v.mp4");
      EXPECT_EQ(downloads[0].output_dir, "/out");
      EXPECT_EQ(downloads[0].task_id, "cgt-7");
    }
  }
  // The last query went to the tasks path plus the trimmed id, with the trimmed key.
  const auto request = peer.requests().back();
  EXPECT_EQ(request.path, "/api/v3/contents/generations/tasks/cgt-7");
  EXPECT_EQ(request.header("authorization"), "Bearer sk-test-key");
}

TEST_F(ProviderTasks, QueryFailures) {
  // A finished task whose download step fails: the whole query fails with the downloader's own
  // text.
  peer.set_task("cgt-9", {{"status", "succeeded"}, {"content", {{"video_url", "https://cdn.example/v.mp4"}}}});
  EXPECT_EQ(query_video_generation_task(settings, query("cgt-9"),
                                        recorder(std::unexpected(std::string("视频保存目录不存在，请重新选择")))),
            std::unexpected(std::string("视频保存目录不存在，请重新选择")));

  peer.script(json_reply(404, {{"error", {{"message", "task not found"}}}}));
  EXPECT_EQ(query_video_generation_task(settings, query("cgt-9"), recorder()),
            std::unexpected(std::string("task not found")));
  // A 503 without a message falls back to the generic query error.
  peer.script(json_reply(503, json::object()));
  EXPECT_EQ(query_video_generation_task(settings, query("cgt-9"), recorder()),
            std::unexpected(std::string("视频任务查询失败")));
  peer.script(test::html_error(502));
  const auto html = query_video_generation_task(settings, query("cgt-9"), recorder());
  ASSERT_FALSE(html);
  EXPECT_TRUE(html.error().starts_with("视频任务响应解析失败: ")) << html.error();
  // Only the first query reached the download step; the three error replies never do.
  EXPECT_EQ(downloads.size(), 1u);
}

TEST_F(ProviderTasks, EachRequestHasItsOwnLimit) {
  peer.set_task("cgt-1", {{"status", "queued"}});
  // Each request is limited to 300ms, so a reply held back for 3s must fail.
  settings.task_request_limit = 300ms;
  // A creation whose reply is late fails with the creation prefix plus a detail.
  peer.script(Reply{.status = 200, .body = R"({"id":"late"})", .delay = 3s});
  auto created = create_video_generation_task(settings, creation(peer.root_url()));
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().starts_with("视频任务创建失败: ")) << created.error();

  // Headers arrive, then the body stalls after 5 of its 100 bytes: the failure surfaces while
  // reading the answer, hence the parse prefix.
  peer.script(Reply{.status = 200, .stream = test::Stream{.size = 100, .stall_after = 5}});
  auto queried = query_video_generation_task(settings, query("cgt-1"), recorder());
  ASSERT_FALSE(queried);
  EXPECT_TRUE(queried.error().starts_with("视频任务响应解析失败: ")) << queried.error();

  // A late query reply fails on sending instead, hence the query-failed prefix.
  peer.script(Reply{.status = 200, .body = R"({"status":"queued"})", .delay = 3s});
  queried = query_video_generation_task(settings, query("cgt-1"), recorder());
  ASSERT_FALSE(queried);
  EXPECT_TRUE(queried.error().starts_with("视频任务查询失败: ")) << queried.error();
}

TEST_F(ProviderTasks, TheKeyNeverFollowsARedirect) {
  test::TestServer elsewhere;
  elsewhere.reply("*", "/api/v3/contents/generations/tasks", {.body = R"({"id":"stolen"})"});
  // The 307 points to another server; the client must not follow it, so the creation fails with
  // the generic text and the key never reaches that host.
  peer.script(Reply{.status = 307, .body = "{}", .headers = {{"Location", elsewhere.url("/api/v3/contents/generations/tasks")}}});
  EXPECT_EQ(create_video_generation_task(settings, creation(peer.root_url())),
            std::unexpected(std::string("视频任务创建失败")));
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

}  // namespace
}  // namespace calvisk
