// Transfers whose peer goes quiet, with a short stall limit in their transfer settings and every limit of
// their own left as the product has it (minutes): before the headers and after them, each kind ends on
// the stall limit with its own failure text, and nothing of it stays on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bounded_run.hpp"
#include "core/base64.hpp"
#include "imagegen/result_download.hpp"
#include "session/session_scope.hpp"
#include "support/image_relay_peer.hpp"
#include "video/grok_tasks.hpp"
#include "video/h3_tasks.hpp"
#include "video/newdance_tasks.hpp"
#include "video/reference_relay.hpp"
#include "video_fixture.hpp"

namespace calvisk {
namespace {

using namespace std::chrono_literals;
using test::json_reply;
using test::Reply;

constexpr auto kStall = 300ms;

// Status and headers, then nothing until the peer is shut down.
Reply headers_then_silence(std::string content_type) {
  return Reply{.content_type = std::move(content_type), .stream = test::Stream{.size = 1 << 20, .stall_after = 0}};
}

// Nothing at all, not even the status line.
Reply no_headers() { return Reply{.body = "late", .delay = 60s}; }

// Every peer a case may talk to, fresh for each case: a quiet reply holds its server thread to the end.
struct Peers {
  Peers() {
    fx.sign_in();
    relay_settings.http.stall_timeout = kStall;
  }

  VideoContext context() {
    VideoContext context = fx.context();
    context.http.stall_timeout = kStall;
    return context;
  }

  test::VideoFixture fx;
  test::ImageRelayPeer relay;
  VideoProviderSettings relay_settings;
  test::TestServer images;
};

template <class R>
R get_request(std::string id, const std::filesystem::path& folder) {
  R r;
  r.newapi_base_url = "https://elsewhere.example/gateway/newapi";
  r.access_token = "managed-session";
  r.user_id = "1024";
  r.task_id = std::move(id);
  r.output_dir = folder.string();
  return r;
}

GrokVideoGenerationCreateRequest grok_create() {
  GrokVideoGenerationCreateRequest r;
  r.access_token = "managed-session";
  r.user_id = "1024";
  r.model = "grok-imagine-video-1";
  r.prompt = "pan left";
  r.ratio = "16:9";
  r.resolution = "720p";
  r.duration = 6;
  r.reference_images = {{"https://oss.example/a.png"}};
  return r;
}

std::string text_of(const std::expected<nlohmann::json, std::string>& answer) {
  return answer ? "<answered " + answer->dump() + ">" : answer.error();
}

// The download error of a task query that found its task finished.
std::string download_error_of(const std::expected<nlohmann::json, std::string>& answer) {
  if (!answer) return answer.error();
  const auto error = answer->find("downloadError");
  return error != answer->end() && error->is_string() ? error->get<std::string>() : "<no download error>";
}

std::string newdance_content(Peers& peers, Reply content) {
  peers.fx.gateway().add_route("GET", "/v1/videos/quiet", [](const test::RecordedRequest&) {
    return json_reply(200, {{"status", "succeeded"}});
  });
  peers.fx.gateway().add_route("GET", "/v1/videos/quiet/content",
                               [content](const test::RecordedRequest&) { return content; });
  return download_error_of(get_newdance_video_generation_task(
      peers.context(), get_request<NewdanceVideoGenerationGetRequest>("quiet", peers.fx.project)));
}

std::string grok_creation(Peers& peers, Reply reply) {
  peers.fx.gateway().script("/v1/videos/generations", std::move(reply));
  return text_of(create_grok_video_generation_task(peers.context(), grok_create()));
}

std::string grok_query(Peers& peers, Reply reply) {
  peers.fx.gateway().add_route("GET", "/v1/videos/quiet", [reply](const test::RecordedRequest&) { return reply; });
  return text_of(get_grok_video_generation_task(
      peers.context(), get_request<GrokVideoGenerationGetRequest>("quiet", peers.fx.project)));
}

std::string h3_query(Peers& peers, Reply reply) {
  peers.fx.gateway().add_route("GET", "/v2/query/video_generation/quiet",
                               [reply](const test::RecordedRequest&) { return reply; });
  return text_of(get_h3_video_generation_task(peers.context(), {"quiet", peers.fx.project.string()}));
}

std::string relay_upload(Peers& peers, Reply reply) {
  peers.relay.script(std::move(reply));
  const std::string data_url = "data:image/png;base64," + base64_encode("png!");
  return text_of(upload_reference_to_relay({peers.relay.base_url(), "", data_url, "a.png"}, peers.relay_settings));
}

std::string result_image(Peers& peers, Reply reply) {
  peers.images.reply("GET", "/result.png", std::move(reply));
  DownloadSettings settings;
  settings.base.stall_timeout = kStall;
  AmbientTask task;
  const auto image = download_result_image(HttpClient{}, peers.images.url("/result.png"), settings,
                                           task.context().cancel_check());
  return image ? "<downloaded>" : "<no image>";
}

TEST(QuietTransfers, EachKindEndsOnItsStallLimitWithItsOwnText) {
  struct Case {
    std::string name;
    std::function<std::string(Peers&)> run;
    std::string text;
  };
  const std::string video_quiet = "视频传输停滞，长时间没有收到数据";
  const std::string stalled = "the transfer stalled";
  const std::vector<Case> cases{
      {"newdance content, headers then silence",
       [](Peers& p) { return newdance_content(p, headers_then_silence("video/mp4")); },
       "接收 newdance 视频内容失败: " + video_quiet},
      {"newdance content, no headers", [](Peers& p) { return newdance_content(p, no_headers()); },
       "newdance 视频内容下载失败: " + video_quiet},
      {"Grok creation, headers then silence",
       [](Peers& p) { return grok_creation(p, headers_then_silence("application/json")); },
       "Grok 视频任务响应读取失败: " + stalled},
      {"Grok creation, no headers", [](Peers& p) { return grok_creation(p, no_headers()); },
       "Grok 视频任务创建失败: " + stalled},
      {"Grok query, headers then silence",
       [](Peers& p) { return grok_query(p, headers_then_silence("application/json")); },
       "Grok 视频任务响应读取失败: " + stalled},
      {"Grok query, no headers", [](Peers& p) { return grok_query(p, no_headers()); },
       "Grok 视频任务查询失败: " + stalled},
      {"H3 query, headers then silence",
       [](Peers& p) { return h3_query(p, headers_then_silence("application/json")); },
       "H3 响应读取失败: " + stalled},
      {"H3 query, no headers", [](Peers& p) { return h3_query(p, no_headers()); }, "H3 请求失败: " + stalled},
      {"relay upload, headers then silence",
       [](Peers& p) { return relay_upload(p, headers_then_silence("application/json")); },
       "PictShare 响应解析失败: " + stalled},
      {"relay upload, no headers", [](Peers& p) { return relay_upload(p, no_headers()); },
       "PictShare 上传失败: " + stalled},
      {"result image, headers then silence",
       [](Peers& p) { return result_image(p, headers_then_silence("image/png")); }, "<no image>"},
      {"result image, no headers", [](Peers& p) { return result_image(p, no_headers()); }, "<no image>"},
  };
  for (const auto& c : cases) {
    auto peers = std::make_unique<Peers>();
    auto text = test::run_bounded([&] { return c.run(*peers); });
    EXPECT_EQ(text ? *text : text.error(), c.text) << c.name;
    EXPECT_TRUE(peers->fx.project_files().empty()) << c.name;
    EXPECT_TRUE(peers->fx.gateway_fx.leftover_files().empty()) << c.name;
  }
}

}  // namespace
}  // namespace calvisk
