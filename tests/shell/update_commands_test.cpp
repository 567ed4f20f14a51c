// The three update commands through the dispatcher against the loopback installer host: answers,
// argument failures, the progress events on the main window only, and the exit after an installation.
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "platform/fake/fake_dialogs.hpp"
#include "platform/fake/fake_folders.hpp"
#include "platform/fake/fake_installer.hpp"
#include "shell_app_fixture.hpp"
#include "support/installer_host.hpp"
#include "support/test_tls.hpp"
#include "updates/update_state.hpp"

namespace calvisk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Result;
using test::rejected;
namespace fs = std::filesystem;

// A 256 KiB x64 installer image shared by every test. Its SHA-256 goes into the manifest, so the
// download can be checked against it.
const std::string kX64 = test::pe_installer(test::kMachineX64, 256 * 1024);

class UpdateCommands : public testing::Test {
 protected:
  // The services are pointed at the fixture members before start(). The host sends the body in 16
  // KiB pieces with 20 ms pauses, so a download produces several progress events. The stored
  // manifest gives the internal mode, the URL and the hash that a download uses.
  void SetUp() override {
    app.state.services.folders = &folders;
    app.state.services.updates = &updates;
    app.state.services.installer = &installer;
    app.state.services.dialogs = &dialogs;
    app.start();
    host.serve("/setup.exe", {.body = kX64, .piece = 16 * 1024, .piece_pause = 20ms});
    updates.store_manifest(json{{"updateAvailable", true},
                                {"latestVersion", "1.1.0"},
                                {"downloadMode", "internal"},
                                {"downloadUrl", host.url("/setup.exe")},
                                {"packageSha256", sha256_hex(kX64)}});
  }
  // Removes the temporary root, and with it the download cache kept under it.
  ~UpdateCommands() override { fs::remove_all(root); }

  Result download(const std::string& id) {
    return app.call("client_update_download", json{{"route", "primary"}, {"operationId", id}});
  }

  // Members are destroyed in reverse order of declaration, so app goes before the host, installer,
  // dialogs and folders it points to.
  fs::path root = test::make_temp_folder("calvisk-update-commands");
  FakeFolders folders{root};
  UpdateState updates;
  FakeInstaller installer;
  FakeDialogs dialogs;
  test::InstallerHost host;
  test::ShellApp app;
};

TEST_F(UpdateCommands, DownloadReportsProgressToTheMainWindowOnly) {
  // The answer reports the hash as checked and the full size, 262144 bytes.
  EXPECT_EQ(download("update-1"), Result(json{{"hashVerified", true}, {"size", kX64.size()}}));
  std::vector<json> progress;
  for (const auto& e : app.shell.events()) {
    if (e.event != "client-update-download") continue;
    // Every progress event targets main, none is broadcast.
    EXPECT_EQ(e.target, std::optional<std::string>("main"));
    progress.push_back(e.payload);
  }
  ASSERT_FALSE(progress.empty());
  // The last progress event counts the whole body and echoes the operation id and the route.
  EXPECT_EQ(progress.back()["received"], kX64.size());
  EXPECT_EQ(progress.back()["operationId"], "update-1");
  EXPECT_EQ(progress.back()["route"], "primary");
  // The download is written under cache/update-downloads in the fake folder root.
  EXPECT_TRUE(fs::exists(root / "cache" / "update-downloads"));
}

// Keys are checked in order. With route missing, route is reported even though operationId is also
// wrong. Once route is valid, the integer operationId is reported with its type.
TEST_F(UpdateCommands, ArgumentsAreReadInTableOrder) {
  const Result missing_route = rejected(
      "invalid args `route` for command `client_update_download`: command client_update_download missing required "
      "key route");
  EXPECT_EQ(app.call("client_update_download", json{{"operationId", 5}}), missing_route);
  EXPECT_EQ(app.call("client_update_download", json{{"route", "primary"}, {"operationId", 5}}),
            rejected("invalid args `operationId` for command `client_update_download`: invalid type: integer `5`, "
                     "expected a string"));
  EXPECT_EQ(app.call("client_update_install", json::object()),
            rejected("invalid args `operationId` for command `client_update_install`: command client_update_install "
                     "missing required key operationId"));
  EXPECT_EQ(app.call("client_update_cancel", json{{"operationId", 5}}),
            rejected("invalid args `operationId` for command `client_update_cancel`: invalid type: integer `5`, "
                     "expected a string"));
  // Cancelling an id that matches no operation answers null, not an error.
  EXPECT_EQ(app.call("client_update_cancel", json{{"operationId", "matches-nothing"}}), Result(json(nullptr)));
  // This id passes the argument check but the download itself refuses it with UPDATE_FAILED, while
  // ids such as update-1 and op-7 are accepted.
  EXPECT_EQ(app.call("client_update_download", json{{"route", "primary"}, {"operationId", "bad_id"}}),
            rejected("UPDATE_FAILED: 下载任务无效"));
}

TEST_F(UpdateCommands, CancelStopsARunningDownloadFromTheWindow) {
  // Serving again with pause_at at 64 KiB stalls the body there, so the download stays in progress
  // until it is cancelled.
  host.serve("/setup.exe", {.body = kX64, .pause_at = 64 * 1024});
  // invoke returns at once with an answer handle, so the test can cancel while the download still
  // runs.
  auto answer = app.shell.invoke("main", "client_update_download", json{{"route", "primary"}, {"operationId", "op-7"}});
  ASSERT_TRUE(host.wait_for_pauses(1));
  EXPECT_EQ(app.call("client_update_cancel", json{{"operationId", "op-7"}}), Result(json(nullptr)));
  app.wait_for([&] { return answer->delivered; });
  // The cancelled download is rejected with UPDATE_CANCELLED.
  EXPECT_EQ(answer->result, rejected("UPDATE_CANCELLED"));
}

// A declined question answers cancelled true and leaves the process running. An accepted one
// starts the installer once with the downloaded bytes and sets exit code 0.
TEST_F(UpdateCommands, InstallStartsTheInstallerAndExits) {
  ASSERT_TRUE(download("update-2").has_value());
  dialogs.answer_confirm(false);
  EXPECT_EQ(app.call("client_update_install", json{{"operationId", "update-2"}}), Result(json{{"cancelled", true}}));
  EXPECT_FALSE(app.shell.exit_code().has_value());
  dialogs.answer_confirm(true);
  EXPECT_EQ(app.call("client_update_install", json{{"operationId", "update-2"}}), Result(json{{"started", true}}));
  EXPECT_EQ(app.shell.exit_code(), std::optional<int>(0));
  ASSERT_EQ(installer.started().size(), 1u);
  EXPECT_EQ(installer.started()[0].content, kX64);
}


// The page that asked for the installation reloads while its question is up, or as the question is about to
// be shown: the question goes unanswered, no installer starts and the client is not asked to exit. The new
// page's OK installs.
TEST_F(UpdateCommands, InstallOfAPageThatWentStartsNothing) {
  ASSERT_TRUE(download("update-2").has_value());
  const json args{{"operationId", "update-2"}};
  // Held mode keeps each question open until confirm_held answers it. held() counts the open ones
  // and closed() the ones taken down without an answer.
  dialogs.set_mode(FakeDialogs::Mode::Held);

  auto while_up = app.shell.invoke("main", "client_update_install", args);
  app.wait_for([&] { return dialogs.held() == 1; });
  // The reload takes the held question down unanswered, so held drops back to 0.
  app.shell.reload_page("main");
  app.wait_for([&] { return dialogs.closed() == 1; });
  EXPECT_EQ(dialogs.held(), 0u);

  // The hook runs on the body's thread, as the question is asked.
  dialogs.on_show([&] { app.shell.reload_page("main"); });
  // Here the reload happens from inside the show hook, so the page is gone before the question is
  // up.
  auto before_shown = app.shell.invoke("main", "client_update_install", args);
  app.wait_for([&] { return dialogs.closed() == 2; });
  dialogs.on_show(nullptr);
  EXPECT_EQ(dialogs.held(), 0u);
  EXPECT_TRUE(installer.started().empty());
  EXPECT_FALSE(app.shell.exit_code().has_value());

  auto live = app.shell.invoke("main", "client_update_install", args);
  app.wait_for([&] { return dialogs.held() == 1; });
  // Index 0 is the only held question, because both earlier ones were closed.
  dialogs.confirm_held(0, true);
  app.wait_for([&] { return live->delivered; });
  EXPECT_EQ(live->result, Result(json{{"started", true}}));
  EXPECT_EQ(app.shell.exit_code(), std::optional<int>(0));
  EXPECT_EQ(installer.started().size(), 1u);
  // All three questions were shown, including the two that were abandoned.
  EXPECT_EQ(dialogs.confirms().size(), 3u);
  // The answers for the pages that went are never delivered, not even as errors.
  EXPECT_FALSE(while_up->delivered);
  EXPECT_FALSE(before_shown->delivered);
}

}  // namespace
}  // namespace calvisk
