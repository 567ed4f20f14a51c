// Transfers whose peer is quiet, with the HTTP client's fallback quiet time shortened in their transfer
// settings. A transfer with no limit of its own (a video's content) ends on that quiet time with its own
// text; an exchange with a limit of its own (the task creations, the reference upload, a result image)
// is never cut by it: a host that thinks longer than the quiet time, before its headers or mid-body, is
// answered, and one that stays quiet ends on the exchange's own (shortened) limit with its own text.
// Nothing of a failed transfer stays on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bounded_run.hpp"
#include "core/base64.hpp"
#include "core/text.hpp"
#include "imagegen/result_download.hpp"
#include "session/session_scope.hpp"
#include "support/image_fixtures.hpp"
#include "support/image_relay_peer.hpp"
#include "video/grok_tasks.hpp"
#include "video/h3_tasks.hpp"
#include "video/newdance_tasks.hpp"
#include "video/reference_relay.hpp"
#include "task_creations.hpp"
#include "video_fixture.hpp"

namespace calvisk {
namespace {

using namespace std::chrono_literals;
using test::json_reply;
using test::Reply;
using test::grok_create;
using test::h3_create;
using test::newdance_create;

constexpr auto kQuiet = 200ms;  // the fallback quiet time
constexpr auto kLate = 700ms;   // how long a slow host thinks, well past the quiet time

// Status and headers, then nothing until the peer is shut down.
Reply headers_then_silence(std::string content_type) {
  return Reply{.content_type = std::move(content_type), .stream = test::Stream{.size = 1 << 20, .stall_after = 0}};
}

// Nothing at all, not even the status line.
Reply no_headers() { return Reply{.body = "late", .delay = 60s}; }

// The whole reply, after `kLate` of thinking.
Reply late_headers(Reply reply) {
  reply.delay = kLate;
  return reply;
}

// The headers at once, then the body in two pieces with `kLate` of quiet between them.
Reply pause_mid_body(Reply reply) {
  auto stream = test::Stream::pieces_of(reply.body, reply.body.size() / 2 + 1);
  stream.pause = kLate;
  reply.stream = std::move(stream);
  reply.body.clear();
  return reply;
}

// Every peer a case may talk to, fresh for each case: a quiet reply holds its server thread to the end.
// `own_limit` is what each exchange's own limit is shortened to.
struct Peers {
  explicit Peers(std::chrono::milliseconds own_limit) {
    fx.sign_in();
    fx.limits.gateway_exchange = own_limit;
    fx.limits.h3_exchange = own_limit;
    // Only the fallback quiet time may end a download here.
    fx.limits.download.stall = std::chrono::hours(1);
    relay_settings.http.fallback_stall_timeout = kQuiet;
    relay_settings.relay_total_limit = own_limit;
    image_settings.base.fallback_stall_timeout = kQuiet;
    image_settings.limit = own_limit;
  }

  VideoContext context() {
    VideoContext context = fx.context();
    context.http.fallback_stall_timeout = kQuiet;
    return context;
  }

  test::VideoFixture fx;
  test::ImageRelayPeer relay;
  VideoProviderSettings relay_settings;
  test::TestServer images;
  DownloadSettings image_settings;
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

std::string newdance_creation(Peers& peers, Reply reply) {
  peers.fx.gateway().script("/v1/videos", std::move(reply));
  return text_of(create_newdance_video_generation_task(peers.context(), newdance_create()));
}

std::string h3_creation(Peers& peers, Reply reply) {
  peers.fx.gateway().script("/v2/video_generation", std::move(reply));
  return text_of(create_h3_video_generation_task(peers.context(), h3_create(peers.fx.project)));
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
  AmbientTask task;
  const auto image = download_result_image(HttpClient{}, peers.images.url("/result.png"), peers.image_settings,
                                           task.context().cancel_check());
  return image ? "<downloaded " + image->mime + ">" : "<no image>";
}

struct Case {
  std::string name;
  std::function<std::string(Peers&)> run;
  std::string text;
};

void run_cases(const std::vector<Case>& cases, std::chrono::milliseconds own_limit, bool leaves_nothing) {
  for (const auto& c : cases) {
    auto peers = std::make_unique<Peers>(own_limit);
    auto text = test::run_bounded([&] { return c.run(*peers); });
    EXPECT_EQ(text ? *text : text.error(), c.text) << c.name;
    if (leaves_nothing) {
      EXPECT_TRUE(peers->fx.project_files().empty()) << c.name;
    }
    EXPECT_TRUE(peers->fx.gateway_fx.leftover_files().empty()) << c.name;
  }
}

const std::string kVideoQuiet = "视频传输停滞，长时间没有收到数据";

TEST(QuietTransfers, ATransferWithNoLimitOfItsOwnEndsOnTheQuietTimeWithItsOwnText) {
  run_cases({{"newdance content, headers then silence",
              [](Peers& p) { return newdance_content(p, headers_then_silence("video/mp4")); },
              "接收 newdance 视频内容失败: " + kVideoQuiet},
             {"newdance content, no headers", [](Peers& p) { return newdance_content(p, no_headers()); },
              "newdance 视频内容下载失败: " + kVideoQuiet}},
            20s, true);
}

TEST(QuietTransfers, AnExchangeWithALimitOfItsOwnIsAnsweredAfterLongerThanTheQuietTime) {
  const Reply grok = json_reply(200, {{"id", "grok-late"}, {"status", "queued"}});
  const Reply newdance = json_reply(200, {{"data", {{"task_id", "nd-late"}}}});
  const Reply h3 = json_reply(200, {{"task_id", "h3-late"}});
  const Reply relay = json_reply(200, {{"status", "ok"}, {"url", "/late.png"}});
  Reply image{.body = test::png_image(4096), .content_type = "image/png"};
  struct Shape {
    std::string name;
    std::function<Reply(Reply)> make;
  };
  std::vector<Case> cases;
  for (const Shape& shape : {Shape{"late headers", late_headers}, Shape{"pause mid-body", pause_mid_body}}) {
    const auto& make = shape.make;
    const std::vector<Case> each{
        {"Grok creation", [=](Peers& p) { return grok_creation(p, make(grok)); },
         R"(<answered {"duration":6,"id":"grok-late","model":"grok-imagine-video","ratio":"16:9","resolution":"720p","status":"queued"}>)"},
        {"newdance creation", [=](Peers& p) { return newdance_creation(p, make(newdance)); },
         R"(<answered {"duration":5,"id":"nd-late","model":"doubao-seedance-1-0-pro","ratio":"16:9","resolution":"720p","status":"queued"}>)"},
        {"H3 creation", [=](Peers& p) { return h3_creation(p, make(h3)); },
         R"(<answered {"duration":5,"id":"h3-late","model":"MiniMax-H3","ratio":"16:9","resolution":"768P","status":"queued"}>)"},
        {"reference upload",
         [=](Peers& p) { return replace_all(relay_upload(p, make(relay)), p.relay.base_url(), "<relay>"); },
         R"(<answered {"deleteUrl":null,"hash":"","url":"<relay>/late.png"}>)"},
        {"result image", [=](Peers& p) { return result_image(p, make(image)); }, "<downloaded image/png>"},
    };
    for (Case c : each) {
      c.name = c.name + ", " + shape.name;
      cases.push_back(std::move(c));
    }
  }
  run_cases(cases, 20s, false);
}

TEST(QuietTransfers, AnExchangeThatStaysQuietEndsOnItsOwnLimitWithItsOwnText) {
  const std::string passed = "the deadline passed";
  std::vector<Case> cases;
  // A host that sends its headers and then nothing fails the reading; one that sends nothing, the sending.
  const auto both = [&](const std::string& kind, std::string (*exchange)(Peers&, Reply), const std::string& read,
                        const std::string& sent, const char* content_type = "application/json") {
    cases.push_back({kind + ", headers then silence",
                     [=](Peers& p) { return exchange(p, headers_then_silence(content_type)); }, read});
    cases.push_back({kind + ", no headers", [=](Peers& p) { return exchange(p, no_headers()); }, sent});
  };
  both("Grok creation", grok_creation, "Grok 视频任务响应读取失败: " + passed, "Grok 视频任务创建失败: " + passed);
  both("newdance creation", newdance_creation, "newdance 视频任务响应读取失败: " + passed,
       "newdance 视频任务创建失败: " + passed);
  both("H3 creation", h3_creation, "H3 响应读取失败: " + passed, "H3 请求失败: " + passed);
  both("Grok query", grok_query, "Grok 视频任务响应读取失败: " + passed, "Grok 视频任务查询失败: " + passed);
  both("H3 query", h3_query, "H3 响应读取失败: " + passed, "H3 请求失败: " + passed);
  both("reference upload", relay_upload, "PictShare 响应解析失败: " + passed, "PictShare 上传失败: " + passed);
  both("result image", result_image, "<no image>", "<no image>", "image/png");
  // Three quiet times: long enough that ending on the quiet time would show, short enough to wait for.
  run_cases(cases, 3 * kQuiet, true);
}

}  // namespace
}  // namespace calvisk
