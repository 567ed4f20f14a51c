// The video workspace's direct calls through the dispatcher, as a page makes them: the provider's task API
// (creation, and a query that saves the finished video through the shared download), the credentials at
// rest, the signed catalogue from the https peer, the page's reference upload, opening a saved video, and
// the reference actions of the local task command against the loopback relay.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/base64.hpp"
#include "platform/fake/temp_home.hpp"
#include "platform/linux/key_file_protection.hpp"
#include "shell_app_fixture.hpp"
#include "support/account_service.hpp"
#include "support/cloud_asset_peer.hpp"
#include "support/image_relay_peer.hpp"
#include "support/provider_task_peer.hpp"
#include "support/video_host.hpp"
#include "video/video_provider_settings.hpp"

namespace calvisk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::rejected;
using test::Result;

// A result as text, so that a mismatch shows what came back.
std::string shown(const Result& result) {
  // A value is dumped, parsed and dumped again, so its text is in the same compact form as a json
  // literal's dump on the other side of the comparison. A rejection becomes "rejected: " plus its
  // message, so two rejections compare by their messages.
  return result ? json::parse(result->dump()).dump() : "rejected: " + result.error();
}

class VideoProviderCommands : public testing::Test {
 protected:
  // The peers' addresses go into the provider settings, and the services are wired into the app,
  // before app.start().
  void SetUp() override {
    settings.cloud_asset_host = catalog.host();
    settings.http.ca_file = catalog.ca_file();
    // The relay's base URL with a trailing slash; the upload test expects returned URLs to begin
    // with exactly this.
    settings.reference_upload_base_url = relay.base_url() + "/";
    app.state.services.folders = &folders;
    app.state.services.protection = &protection;
    app.state.services.video_provider = &settings;
    app.start();
    // A project folder with a non-ASCII name, created here so the tests can save videos into it.
    project = home.root() / "项目";
    fs::create_directories(project);
  }

  // Passes the arguments as given; each test wraps its own request under "request".
  Result call(const std::string& command, json args) { return app.call(command, std::move(args)); }
  std::string show(const std::string& command, json args) { return shown(call(command, std::move(args))); }

  // Members are built in declaration order, so home exists before folders and protection read its
  // root. The app, declared after the peers and settings, is destroyed before them.
  TempHome home;
  XdgFolders folders = home.folders();
  // Credentials at rest go through this key-file protection under the temporary home.
  KeyFileProtection protection{home.root() / "keys"};
  test::AccountService service;
  test::ProviderTaskPeer provider;
  test::CloudAssetPeer catalog;
  test::ImageRelayPeer relay;
  test::VideoHost host;
  VideoProviderSettings settings;
  test::ShellApp app;
  fs::path project;
};

TEST_F(VideoProviderCommands, ProviderTasksFromCreationToTheSavedVideo) {
  const json creation{{"apiBaseUrl", provider.root_url()}, {"apiKey", "sk-test-key"}, {"model", "doubao-seedance-2-0-260128"},
                      {"prompt", "客厅"}, {"ratio", "16:9"}, {"resolution", "720p"}, {"duration", 5},
                      {"generateAudio", false}, {"webSearch", false}, {"assets", json::array()}};
  // The id comes from the provider peer and the status is queued. Duration, model, ratio and
  // resolution are echoed from the creation request.
  EXPECT_EQ(show("create_video_generation_task", {{"request", creation}}),
            json({{"duration", 5}, {"id", "cgt-1"}, {"model", "doubao-seedance-2-0-260128"}, {"ratio", "16:9"},
                  {"resolution", "720p"}, {"status", "queued"}}).dump());

  host.video("/done.mp4", 30'000);
  // Marks cgt-1 as succeeded, with a video URL on the local host that serves the 30,000-byte file.
  provider.set_task("cgt-1", {{"status", "succeeded"}, {"content", {{"video_url", host.url("/done.mp4")}}}});
  const json query{{"apiBaseUrl", provider.root_url()}, {"apiKey", "sk-test-key"}, {"taskId", "cgt-1"},
                   {"outputDir", project.string()}};
  // A finished task is saved into outputDir as taskId plus ".mp4": cgt-1 becomes
  // project/cgt-1.mp4.
  auto done = call("get_video_generation_task", {{"request", query}});
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ((*done)["localFilePath"], (project / "cgt-1.mp4").string());
  EXPECT_EQ(fs::file_size(project / "cgt-1.mp4"), 30'000u);
  // The saved file is answered again without a second download.
  const auto fetched = host.server().request_count();
  EXPECT_EQ((*call("get_video_generation_task", {{"request", query}}))["localFilePath"], (project / "cgt-1.mp4").string());
  // An unchanged request count on the host shows that the second query answered from the file
  // already saved.
  EXPECT_EQ(host.server().request_count(), fetched);

  json gone = query;
  gone["taskId"] = "cgt-2";
  gone["outputDir"] = (project / "missing").string();
  provider.set_task("cgt-2", {{"status", "succeeded"}, {"content", {{"video_url", host.url("/done.mp4")}}}});
  // Here the task succeeded, but its output folder does not exist, so the query is rejected rather
  // than creating the folder.
  EXPECT_EQ(show("get_video_generation_task", {{"request", gone}}), shown(rejected("视频保存目录不存在，请重新选择")));
}

TEST_F(VideoProviderCommands, CredentialsAndTheSignedCatalogue) {
  // Before anything is saved, the fields are empty and projectName is "default".
  EXPECT_EQ(show("load_video_master_credentials", json::object()),
            json({{"accessKeyId", ""}, {"apiKey", ""}, {"projectName", "default"}, {"secretAccessKey", ""}}).dump());
  const json credentials{{"apiKey", "sk-x"}, {"accessKeyId", "AKTEST"}, {"secretAccessKey", "SKTEST"},
                         {"projectName", "project-1"}};
  EXPECT_EQ(show("save_video_master_credentials", {{"credentials", credentials}}), json({{"saved", true}}).dump());
  EXPECT_EQ(show("load_video_master_credentials", json::object()), credentials.dump());

  // A catalogue of group type AIGC with one group and two assets, matching the sizes checked
  // below.
  catalog.set_catalog("AIGC", 1, 2);
  auto listed = call("list_video_master_cloud_assets", {{"request", {{"groupType", "AIGC"}}}});
  ASSERT_TRUE(listed.has_value()) << listed.error();
  // The listing carries the projectName from the saved credentials.
  EXPECT_EQ((*listed)["projectName"], "project-1");
  EXPECT_EQ((*listed)["groups"].size(), 1u);
  EXPECT_EQ((*listed)["assets"].size(), 2u);
  // Every request the catalogue peer saw must carry a valid signature; the peer's refusal text is
  // printed on failure.
  for (const auto& seen : catalog.calls()) EXPECT_TRUE(seen.signature_ok) << seen.refusal;
}

TEST_F(VideoProviderCommands, ReferenceUploadsAndOpeningAVideo) {
  // The raw bytes include the characters +, / and =.
  const std::string data_url = "data:image/png;base64," + base64_encode(std::string_view("+/= picture"));
  auto uploaded = call("upload_video_reference_asset",
                       {{"request", {{"baseUrl", relay.base_url()}, {"uploadCode", ""}, {"dataUrl", data_url},
                                     {"fileName", "a.JPG"}}}});
  ASSERT_TRUE(uploaded.has_value()) << uploaded.error();
  EXPECT_TRUE((*uploaded)["url"].get<std::string>().starts_with(relay.base_url() + "/")) << uploaded->dump();
  // The second form field of the last upload: the file name a.JPG is sent as format "jpg".
  EXPECT_EQ(relay.uploads().back().fields[1], (std::pair<std::string, std::string>{"format", "jpg"}));

  std::ofstream(project / "t.mp4") << "video";
  std::ofstream(project / "t.sh") << "#!/bin/sh\n";
  EXPECT_EQ(show("open_local_video_path", {{"request", {{"path", (project / "t.mp4").string()}, {"folder", false}}}}),
            json({{"opened", true}}).dump());
  EXPECT_EQ(show("open_local_video_path", {{"request", {{"path", (project / "t.sh").string()}, {"folder", false}}}}),
            shown(rejected("只能打开视频文件（mp4、webm、mov、m4v）或文件夹")));
  // Only the .mp4 reached the opener; the refused .sh never did.
  EXPECT_EQ(app.opener.targets(), std::vector<std::string>{(project / "t.mp4").string()});
}

TEST_F(VideoProviderCommands, ReferenceActionsOfTheLocalTaskCommand) {
  service.add_user("alice", "pw-1", 1024);
  // The local task command is account-bound, so a session is needed before caching a reference.
  auto signed_in = call("client_login", {{"request", {{"password", "pw-1"}, {"server_url", service.base_url()}, {"username", "alice"}}}});
  ASSERT_TRUE(signed_in.has_value()) << signed_in.error();
  const std::string bytes = "a sofa in the sun";
  auto cached = call("video_local_tasks", {{"request", {{"action", "cacheReference"},
                                                        {"dataUrl", "data:image/jpeg;base64," + base64_encode(bytes)},
                                                        {"fileName", "sofa.JPEG"}}}});
  ASSERT_TRUE(cached.has_value()) << cached.error();
  EXPECT_EQ((*cached)["name"], "sofa.JPEG");
  EXPECT_EQ((*cached)["mime"], "image/jpeg");
  const std::string id = (*cached)["sourceId"];
  auto uploaded = call("video_local_tasks", {{"request", {{"action", "uploadReference"}, {"sourceId", id}}}});
  ASSERT_TRUE(uploaded.has_value()) << uploaded.error();
  // The relay URL is the base, a slash, the first 16 characters of the sourceId, and ".jpeg".
  EXPECT_EQ((*uploaded)["url"], relay.base_url() + "/" + id.substr(0, 16) + ".jpeg");
  // The relay received the decoded bytes, not the data URL.
  EXPECT_EQ(relay.uploads().back().content, bytes);
}

}  // namespace
}  // namespace calvisk
