// The reference actions of the local task command, signed in to the loopback account service: a reference
// cached by "cacheReference" is read back by "uploadReference" and posted to the loopback image relay
// through the same uploader as the page's own upload; the account scope, the relay's refusals and a
// sign-in by another account while the upload runs.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/base64.hpp"
#include "core/text.hpp"
#include "session/session_store.hpp"
#include "support/image_relay_peer.hpp"
#include "video/local_task_actions.hpp"
#include "video_fixture.hpp"

namespace calvisk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::Reply;

// Bytes whose base64 holds "+", "/" and "=".
const std::string kPicture = std::string("\xfb\xef\xbe\xff\xff\x00", 6) + "sofa";

class ReferenceActions : public ::testing::Test {
 protected:
  void SetUp() override {
    fx.sign_in();
    settings.reference_upload_base_url = relay.base_url() + "/sub/folder/?q=1";
  }

  VideoContext context() {
    VideoContext c = fx.context();
    c.provider = &settings;
    return c;
  }
  std::expected<json, std::string> act(json request) { return video_local_tasks(context(), std::move(request)); }
  std::string cache(const std::string& bytes, const std::string& name) {
    auto cached = act({{"action", "cacheReference"},
                       {"dataUrl", "data:image/png;base64," + base64_encode(bytes)},
                       {"fileName", name}});
    EXPECT_TRUE(cached.has_value()) << cached.error();
    return cached ? (*cached)["sourceId"].get<std::string>() : std::string();
  }

  test::VideoFixture fx;
  test::ImageRelayPeer relay;
  VideoProviderSettings settings;
};

TEST_F(ReferenceActions, ACachedReferenceIsUploadedThroughTheRelay) {
  const std::string id = sha256_hex(ByteView(kPicture));
  auto cached = act({{"action", "cacheReference"},
                     {"dataUrl", "data:image/png;base64," + base64_encode(kPicture)},
                     {"fileName", "图片/Sofa.PNG"},
                     {"scopeId", "never looked at"}});
  ASSERT_TRUE(cached.has_value()) << cached.error();
  EXPECT_EQ(*cached, json({{"mime", "image/png"}, {"name", "Sofa.PNG"}, {"sourceId", id}}));
  const std::string scope = (*act({{"action", "list"}}))["scopeId"];
  EXPECT_TRUE(fs::exists(fx.gateway_fx.folders.local_data() / "video-tasks" / scope / "references" / id));

  auto uploaded = act({{"action", "uploadReference"}, {"sourceId", id}});
  ASSERT_TRUE(uploaded.has_value()) << uploaded.error();
  // The relay answers a path from its root; the base's own path and query are not kept.
  const std::string short_id = id.substr(0, 16);
  EXPECT_EQ(*uploaded, json({{"deleteUrl", "/delete_" + id.substr(0, 24) + "/" + short_id + ".png"},
                             {"hash", short_id},
                             {"url", relay.base_url() + "/" + short_id + ".png"}}));
  const auto uploads = relay.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  using Fields = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(uploads[0].fields, (Fields{{"base64", "data:image/png;base64," + base64_encode(kPicture)},
                                       {"format", "png"},
                                       {"uploadcode", ""}}));
  EXPECT_EQ(uploads[0].content, kPicture);
  EXPECT_FALSE(uploads[0].had_authorization);
  EXPECT_EQ(relay.server().requests().back().path, "/api/upload");
}

TEST_F(ReferenceActions, UploadFailures) {
  EXPECT_EQ(test::failure(act({{"action", "uploadReference"}})), "参考素材标识无效，请重新导入素材");
  EXPECT_EQ(test::failure(act({{"action", "uploadReference"}, {"sourceId", std::string(64, 'A')}})),
            "参考素材标识无效，请重新导入素材");
  EXPECT_EQ(test::failure(act({{"action", "uploadReference"}, {"sourceId", std::string(64, 'a')}})),
            "参考素材本地副本缺失，请重新导入素材");
  const std::string id = cache(kPicture, "a.png");
  relay.script(Reply{.status = 200, .body = R"({"status":"err","reason":"空间已满"})", .content_type = "application/json"});
  EXPECT_EQ(test::failure(act({{"action", "uploadReference"}, {"sourceId", id}})), "空间已满");
  // A deployment's relay may be plain http on another host (0.0.0.0 is none of the loopback names, yet
  // reaches the peer here): its refusal is the answer, so the upload was made.
  settings.reference_upload_base_url = "http://0.0.0.0:" + std::to_string(relay.server().port()) + "/";
  relay.script(Reply{.status = 200, .body = R"({"status":"err","reason":"明文上传"})", .content_type = "application/json"});
  EXPECT_EQ(test::failure(act({{"action", "uploadReference"}, {"sourceId", id}})), "明文上传");
  EXPECT_EQ(relay.uploads().size(), 2u);

  reset_session_store(fx.store());
  EXPECT_EQ(test::failure(act({{"action", "uploadReference"}, {"sourceId", id}})), "登录会话已失效，请重新登录");
  EXPECT_EQ(test::failure(act({{"action", "cacheReference"}, {"dataUrl", "data:image/png;base64,AA=="}})),
            "登录会话已失效，请重新登录");
}

TEST_F(ReferenceActions, ASignInByAnotherAccountDuringTheUploadIsNotAnswered) {
  const std::string id = cache(kPicture, "a.png");
  relay.script(Reply{.status = 200, .body = R"({"status":"ok","url":"/x.png"})", .content_type = "application/json",
                     .delay = 30s});
  std::atomic<bool> stop{false};
  std::thread other([&] {
    while (!stop && relay.uploads().empty()) std::this_thread::sleep_for(2ms);
    if (stop) return;
    fx.service().add_user("bob", "pw-2", "2048");
    ClientLoginRequest bob;
    bob.server_url = fx.service().base_url();
    bob.username = "bob";
    bob.password = "pw-2";
    EXPECT_TRUE(client_login(fx.store(), {&fx.gateway_fx.folders, &fx.gateway_fx.protection}, bob).has_value());
  });
  auto answer = act({{"action", "uploadReference"}, {"sourceId", id}});
  stop = true;
  other.join();
  EXPECT_EQ(test::failure(answer), "SESSION_CANCELLED");
}

}  // namespace
}  // namespace calvisk
