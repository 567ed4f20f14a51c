// What a page that goes leaves behind: a body that keeps the user's work runs to its end though nobody
// hears its answer (a generation the gateway already made is saved with its history), a dialog the page
// had not had answered closes and starts nothing, and each command says which of the two it is.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "core/runtime.hpp"
#include "history/history_sidecar.hpp"
#include "imagegen/imagegen_fixture.hpp"
#include "modeling/modeling_state.hpp"
#include "platform/fake/fake_dialogs.hpp"
#include "platform/fake/temp_home.hpp"
#include "platform/linux/xdg_folders.hpp"
#include "shell/command_table.hpp"
#include "shell_app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/reply_hold.hpp"

namespace calvisk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::eventually;

// The files of a folder, by name, without its hidden ones.
std::vector<fs::path> images_in(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) {
    if (entry.is_regular_file() && !entry.path().filename().string().starts_with(".")) found.push_back(entry.path());
  }
  return found;
}

// The page reloads while the gateway still works on its generation: the image and its history sidecar
// are saved all the same, and the answer reaches nobody.
TEST(GonePage, AGenerationWhosePageReloadedIsSavedWithItsHistory) {
  test::ImageGenFixture fx;
  test::ShellApp app;
  // Declared after the app: the body runs on after the test has what it looks for, and answers into the
  // app, so the runtime drains before the app goes.
  Runtime runtime;
  app.state.services.session = &fx.store;
  app.state.services.folders = &fx.folders;
  app.state.services.runtime = &runtime;
  fx.sign_in();
  app.start();
  test::ReplyHold hold(test::json_reply(200, test::b64_json_reply({test::png_image(640, 3)})));
  fx.gateway.script_answer("/v1/images/generations", hold.handler());

  json request = fx.request("auto", "qwen-image", {{"model", "qwen-image"}});
  request["history_metadata"] = {{"prompt", "温暖的客厅"}, {"mode", "自由生成"}};
  auto answer = app.shell.invoke("main", "client_generate_image", json{{"request", request}});
  ASSERT_TRUE(hold.wait_for_arrivals(1));
  app.shell.reload_page("main");
  app.shell.pump();
  hold.release();

  std::vector<fs::path> saved;
  ASSERT_TRUE(eventually([&] {
    saved = images_in(fx.project());
    return saved.size() == 1 && fs::exists(history_sidecar_path(saved[0]));
  })) << "the generation was dropped with its page";
  EXPECT_EQ(fs::file_size(saved[0]), test::png_image(640, 3).size());
  app.shell.pump();
  EXPECT_FALSE(answer->delivered) << "an answer reached a page that is gone";
}

// A page that goes while its save dialog is up: the dialog closes unanswered and no export starts for
// it; the next page's export under the same id has the dialog, and the session, to itself.
TEST(GonePage, ADialogOfAPageThatWentClosesAndStartsNothing) {
  TempHome home;
  XdgFolders folders = home.folders();
  ModelingState modeling{ModelingConfig{}};
  FakeDialogs dialogs;
  test::ShellApp app;
  app.state.services.folders = &folders;
  app.state.services.modeling = &modeling;
  app.state.services.dialogs = &dialogs;
  app.start();
  const fs::path target = home.root() / "scene.stl";
  dialogs.answer_save(target);
  const json start{{"sessionId", "export-1"}, {"format", "stl"}, {"suggestedName", "scene"}, {"projectName", "p"}};

  // The page really reloads while its dialog is up.
  dialogs.on_show([&] { app.shell.reload_page("main"); });
  auto old_start = app.shell.invoke("main", "start_model_export_save", start);
  app.wait_for([&] { return dialogs.closed() == 1; });
  dialogs.on_show(nullptr);
  {
    auto sessions = modeling.exports.lock();
    ASSERT_TRUE(sessions.has_value());
    EXPECT_TRUE((*sessions)->empty()) << "an export started for a page that is gone";
  }

  auto started = app.call("start_model_export_save", start);
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ((*started)["cancelled"], false);
  EXPECT_EQ((*started)["filePath"], fs::weakly_canonical(target).string());
  EXPECT_EQ(dialogs.saves().size(), 2u);
  EXPECT_FALSE(old_start->delivered);
}

// What a page that goes does to each command that leaves the main thread: these stop, as their result
// lives only in their answer; every other one runs to its end.
TEST(GonePage, OnlyCommandsWhoseResultLivesInTheirAnswerStopWithTheirPage) {
  const std::set<std::string_view> stops = {
      "client_config", "client_status", "client_models", "client_validate_invite", "client_latency",
      "client_analyze_style", "zendur_chat_completion", "list_project_images", "list_pending_history",
      "read_local_image", "read_local_images", "resolve_history_reference_images", "zendur_load_cad_document",
      "zendur_load_project", "upload_video_reference_asset", "list_video_master_cloud_assets",
      "load_video_master_credentials", "select_save_directory"};
  std::size_t off_main = 0;
  for (const CommandRow& row : command_table().rows()) {
    if (row.kind == CommandKind::Sync && row.thread == CommandThread::Main) continue;
    ++off_main;
    EXPECT_EQ(row.gone == PageGone::Stop, stops.contains(row.name)) << row.name;
  }
  EXPECT_EQ(off_main, 32u + 28u);
  // A sign-in and a logout are always taken, held behind an earlier message of their page too; nothing
  // else is.
  for (const CommandRow& row : command_table().rows()) {
    const bool always = row.name == "client_login" || row.name == "client_logout";
    EXPECT_EQ(row.admission == CommandAdmission::Always, always) << row.name;
    EXPECT_EQ(command_always_taken(row.name), always) << row.name;
  }
  EXPECT_FALSE(command_always_taken("client_logout "));
}


// --- A dialog's key once its page went, while dialogs opened after it stay up ---

// The main page's export dialog is up, the history window opens a save dialog over it, and the main page
// reloads: the new page's export under the same id runs at once, while the history window's dialog is still
// up. So too where each dialog runs in a nested loop and answers only after those opened later.
TEST(GonePage, ADialogOfAPageThatWentFreesItsKeyWhileALaterDialogStaysUp) {
  for (const auto mode : {FakeDialogs::Mode::Held, FakeDialogs::Mode::Nested}) {
    SCOPED_TRACE(mode == FakeDialogs::Mode::Held ? "held" : "nested");
    TempHome home;
    XdgFolders folders = home.folders();
    ModelingState modeling{ModelingConfig{}};
    FakeDialogs dialogs;
    dialogs.set_mode(mode);
    test::ShellApp app;
    app.state.services.folders = &folders;
    app.state.services.modeling = &modeling;
    app.state.services.dialogs = &dialogs;
    app.start();
    const fs::path source = home.root() / "room.png";
    std::ofstream(source, std::ios::binary) << test::png_image(640);
    const json start{{"sessionId", "export-1"}, {"format", "stl"}, {"suggestedName", "scene"}, {"projectName", "p"}};

    auto old_start = app.shell.invoke("main", "start_model_export_save", start);
    app.wait_for([&] { return dialogs.held() == 1; });
    auto save_as = app.shell.invoke("history", "save_history_image_as", json{{"sourcePath", source.string()}});
    app.wait_for([&] { return dialogs.held() == 2; });
    app.shell.reload_page("main");
    EXPECT_EQ(dialogs.closed(), 1);

    auto new_start = app.shell.invoke("main", "start_model_export_save", start);
    app.wait_for([&] { return dialogs.held() == 2; });
    ASSERT_EQ(dialogs.saves().size(), 3u);
    const fs::path target = home.root() / "scene.stl";
    dialogs.answer_held(1, target);
    app.wait_for([&] { return new_start->delivered; });
    ASSERT_TRUE(new_start->result.has_value()) << new_start->result.error();
    EXPECT_EQ(new_start->result->at("filePath"), fs::weakly_canonical(target).string());
    EXPECT_EQ(dialogs.held(), 1u) << "the history window's dialog is still up";
    EXPECT_FALSE(save_as->delivered);

    const fs::path copy = home.root() / "copy.png";
    dialogs.answer_held(0, copy);
    app.wait_for([&] { return save_as->delivered; });
    ASSERT_TRUE(save_as->result.has_value()) << save_as->result.error();
    EXPECT_EQ(save_as->result->at("filePath"), copy.string());
    app.shell.pump();
    EXPECT_FALSE(old_start->delivered);
    auto sessions = modeling.exports.lock();
    ASSERT_TRUE(sessions.has_value());
    EXPECT_EQ((*sessions)->size(), 1u) << "only the new page's export";
  }
}

}  // namespace
}  // namespace calvisk
