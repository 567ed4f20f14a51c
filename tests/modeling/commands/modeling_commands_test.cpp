// The modeling commands through the dispatcher and the application's command table, as the pages call
// them: argument reading, sync and async answers, and round trips that go through several commands.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "gateway/gateway_fixture.hpp"
#include "command_fixture.hpp"
#include "core/runtime.hpp"
#include "shell/command_table.hpp"
#include "support/eventually.hpp"

namespace calvisk {
namespace {

using nlohmann::json;
using test::read_bytes;
using test::write_bytes;
namespace fs = std::filesystem;

using test::CommandFixture;

// Builds the expected refusal as a CommandResult, so EXPECT_EQ compares the whole error text of an
// answer and not only its start.
CommandResult rejected(std::string text) { return std::unexpected(std::move(text)); }

// Every modeling command must have a row in command_table() with the kind shown here: only the
// chat and the CAD analysis answer asynchronously, and every other command answers synchronously.
TEST(ModelingCommands, TheTableHoldsEveryModelingCommandWithItsKind) {
  const std::pair<const char*, CommandKind> rows[] = {
      {"start_model_export_save", CommandKind::Sync},  {"append_model_export_chunk", CommandKind::Sync},
      {"finish_model_export_save", CommandKind::Sync}, {"cancel_model_export_save", CommandKind::Sync},
      {"start_roam_video_save", CommandKind::Sync},    {"append_roam_video_chunk", CommandKind::Sync},
      {"finish_roam_video_save", CommandKind::Sync},   {"cancel_roam_video_save", CommandKind::Sync},
      {"zendur_chat_completion", CommandKind::Async},  {"zendur_analyze_cad", CommandKind::Async},
      {"zendur_cancel_cad_job", CommandKind::Sync},    {"zendur_pick_cad", CommandKind::Sync},
      {"zendur_load_cad_document", CommandKind::Sync}, {"zendur_write_glb", CommandKind::Sync},
      {"zendur_pick_glb_export_path", CommandKind::Sync}, {"zendur_save_project", CommandKind::Sync},
      {"zendur_load_project", CommandKind::Sync},
  };
  for (const auto& [name, kind] : rows) {
    // A missing row stops the whole test at that name, because ASSERT_NE returns from the test
    // body and leaves the remaining rows unchecked.
    const CommandRow* row = command_table().find(name);
    ASSERT_NE(row, nullptr) << name;
    EXPECT_EQ(row->kind, kind) << name;
  }
}

// The cases show the reading order. In the first case both `format` and `outputDir` are absent,
// but `format` is named. In the fourth and fifth cases, `outputDir` is read before `projectName`,
// and a null `outputDir` passes as absent.
TEST(ModelingCommands, ArgumentsAreReadInTheirOrderAndTheFirstBadOneAnswers) {
  CommandFixture f;
  const std::pair<std::pair<const char*, json>, std::string> cases[] = {
      {{"start_model_export_save", json{{"sessionId", "s"}, {"suggestedName", "m"}, {"projectName", "p"}}},
       "invalid args `format` for command `start_model_export_save`: command start_model_export_save missing "
       "required key format"},
      {{"start_model_export_save",
        json{{"sessionId", "s"}, {"format", "glb"}, {"suggestedName", "m"}, {"outputDir", 5}}},
       "invalid args `outputDir` for command `start_model_export_save`: invalid type: integer `5`, expected a "
       "string"},
      {{"append_model_export_chunk", json{{"sessionId", "s"}}},
       "invalid args `chunkBase64` for command `append_model_export_chunk`: command append_model_export_chunk "
       "missing required key chunkBase64"},
      {{"zendur_pick_glb_export_path", json{{"outputDir", 5}}},
       "invalid args `outputDir` for command `zendur_pick_glb_export_path`: invalid type: integer `5`, expected a "
       "string"},
      {{"zendur_pick_glb_export_path", json{{"outputDir", nullptr}}},
       "invalid args `projectName` for command `zendur_pick_glb_export_path`: command zendur_pick_glb_export_path "
       "missing required key projectName"},
      {{"zendur_cancel_cad_job", json::object()},
       "invalid args `jobId` for command `zendur_cancel_cad_job`: command zendur_cancel_cad_job missing required "
       "key jobId"},
      {{"zendur_chat_completion", json{{"request", {{"body", {{"model", "m"}}}}}}},
       "invalid args `request` for command `zendur_chat_completion`: missing field `newapiBaseUrl`"},
      {{"zendur_analyze_cad", json{{"request", json::object()}}},
       "invalid args `request` for command `zendur_analyze_cad`: missing field `path`"},
      {{"zendur_write_glb", json{{"request", {{"projectName", "p"}, {"targetPath", "t"}, {"bytes", {256}}}}}},
       "invalid args `request` for command `zendur_write_glb`: invalid value: integer `256`, expected u8"},
      {{"zendur_save_project", json{{"request", {{"projectName", "p"}}}}},
       "invalid args `request` for command `zendur_save_project`: missing field `project`"},
  };
  // Each refusal must match the dispatcher's text exactly: the argument name, the command name and
  // the reader's own detail.
  for (const auto& [call, text] : cases) EXPECT_EQ(f.call(call.first, call.second), rejected(text)) << call.first;
  // Cancelling a job id that nothing registered is not an error; it answers false.
  EXPECT_EQ(f.call("zendur_cancel_cad_job", json{{"jobId", "never-started"}}), json(false));
  // An unknown export session cancels to null. A session id with a space is refused, so the id's
  // shape is checked before any lookup.
  EXPECT_EQ(f.call("cancel_model_export_save", json{{"sessionId", "unknown"}}), json(nullptr));
  EXPECT_EQ(f.call("cancel_model_export_save", json{{"sessionId", "a b"}}), rejected("录像会话标识无效"));
}

TEST(ModelingCommands, AnExportArrivesInChunksAndLandsWhereTheUserChose) {
  CommandFixture f;
  // The folder must exist because fs::canonical at the target line resolves it, and the dialog's
  // answer is the path the file goes to.
  fs::create_directories(f.project / "models");
  // The save dialog decides the file's name and place; `suggestedName` only reaches the dialog.
  f.dialogs.answer_save(f.project / "models" / "scene.stl");
  // The format " STL " is trimmed and lower-cased; the finish answer reports it as "stl".
  auto started = f.call("start_model_export_save", json{{"sessionId", "3f2a-77"},
                                                        {"format", " STL "},
                                                        {"suggestedName", "model_2024"},
                                                        {"outputDir", f.project.string()},
                                                        {"projectName", "p"}});
  ASSERT_TRUE(started.has_value()) << started.error();
  // The start answer reports the canonical directory, so the expected path is built the same way.
  const fs::path target = fs::canonical(f.project / "models") / "scene.stl";
  // Answers keep their table order.
  EXPECT_EQ(*started, nlohmann::ordered_json({{"cancelled", false}, {"sessionId", "3f2a-77"}, {"fileName", "scene.stl"},
                                              {"filePath", target.string()}}));

  // The content is 80 + 4 + 100 = 184 bytes, the size that finish reports.
  std::string stl(80, 'h');
  stl += std::string("\x02\x00\x00\x00", 4) + std::string(100, 't');
  // Chunks of 50, 50 and 84 bytes, so the last one is not a multiple of the others.
  const std::string pieces[] = {stl.substr(0, 50), stl.substr(50, 50), stl.substr(100)};
  std::uint64_t total = 0;
  // Each append answers the running total (50, 100, then 184) and not the chunk's own size.
  for (const auto& piece : pieces) {
    total += piece.size();
    EXPECT_EQ(f.call("append_model_export_chunk", json{{"sessionId", "3f2a-77"}, {"chunkBase64", base64_encode(piece)}}),
              json({{"bytesWritten", total}}));
  }
  // Finish answers with the size of what was written and the normalized format key, in table
  // order.
  EXPECT_EQ(f.call("finish_model_export_save", json{{"sessionId", "3f2a-77"}}),
            nlohmann::ordered_json(
                {{"fileName", "scene.stl"}, {"filePath", target.string()}, {"size", 184}, {"format", "stl"}}));
  EXPECT_EQ(read_bytes(target), stl);

  // A dismissed dialog answers {"cancelled": true} and is not a refusal, even with an empty
  // suggestedName and no outputDir.
  f.dialogs.answer_save(std::nullopt);
  EXPECT_EQ(f.call("start_model_export_save", json{{"sessionId", "x"}, {"format", "glb"}, {"suggestedName", ""},
                                                   {"projectName", "p"}}),
            json({{"cancelled", true}}));
}

TEST(ModelingCommands, ARecordingIsSavedIntoTheProjectAndListed) {
  CommandFixture f;
  // The start answer holds only the session id; no path is chosen through a dialog.
  EXPECT_EQ(f.call("start_roam_video_save", json{{"sessionId", "rec-1"}, {"fileName", "漫游录像-1"}, {"mime", "video/webm"},
                                                 {"projectName", "p"}, {"outputDir", f.project.string()}}),
            json({{"sessionId", "rec-1"}}));
  // The four text bytes arrive as base64, and the count is the decoded size.
  EXPECT_EQ(f.call("append_roam_video_chunk", json{{"sessionId", "rec-1"}, {"chunkBase64", base64_encode("webm")}}),
            json({{"bytesWritten", 4}}));
  auto row = f.call("finish_roam_video_save", json{{"sessionId", "rec-1"}, {"metadata", {{"fps", 24}}}});
  ASSERT_TRUE(row.has_value()) << row.error();
  // The recording lands directly in the project folder as the given name plus ".webm".
  EXPECT_EQ((*row)["file_path"], (f.project / "漫游录像-1.webm").string());
  // The page's metadata is kept and extended with `mode` and `source`.
  EXPECT_EQ((*row)["metadata"], json({{"fps", 24}, {"mode", "漫游录像"}, {"source", "roam-video-capture"}}));
  // A second finish without `metadata` is refused while its arguments are read, before the session
  // is looked at.
  EXPECT_EQ(f.call("finish_roam_video_save", json{{"sessionId", "rec-1"}}),
            rejected("invalid args `metadata` for command `finish_roam_video_save`: command finish_roam_video_save "
                     "missing required key metadata"));
  // After finish, cancelling the same session answers null, the same answer as for an unknown
  // session.
  EXPECT_EQ(f.call("cancel_roam_video_save", json{{"sessionId", "rec-1"}}), json(nullptr));
}

TEST(ModelingCommands, ADrawingIsPickedAnalysedAndItsDocumentLoaded) {
  CommandFixture f;
  // The upper-case extension still yields the format "dxf".
  const fs::path drawing = f.home.root() / "Plan.DXF";
  write_bytes(drawing, "0\nSECTION\n");
  f.dialogs.answer_open(drawing);
  auto picked = f.call("zendur_pick_cad", json::object());
  ASSERT_TRUE(picked.has_value()) << picked.error();
  EXPECT_EQ((*picked)["format"], "dxf");

  // The path comes from the pick answer, because the analysis refuses a drawing that was never
  // picked.
  auto analysed = f.call("zendur_analyze_cad", json{{"request", {{"path", (*picked)["path"]},
                                                                 {"outputDir", f.project.string()},
                                                                 {"projectName", "p"},
                                                                 {"jobId", "job-1"},
                                                                 {"options", nullptr}}}});
  ASSERT_TRUE(analysed.has_value()) << analysed.error();
  EXPECT_EQ((*analysed)["jobId"], "job-1");
  EXPECT_EQ((*analysed)["summary"]["walls"], 3);

  // The documentRef from the analysis is enough to load the document again.
  auto document = f.call("zendur_load_cad_document", json{{"request", {{"outputDir", f.project.string()},
                                                                       {"projectName", "p"},
                                                                       {"documentRef", (*analysed)["documentRef"]}}}});
  ASSERT_TRUE(document.has_value()) << document.error();
  // The loaded document's source is named by the drawing's sha256 plus its lower-cased extension.
  EXPECT_EQ((*document)["source"], (*analysed)["sha256"].get<std::string>() + ".dxf");
}

// An analysis whose call waits for a thread (every one the runtime may have is taken) is already
// registered under its job id: a cancel reaches it, and it ends as a cancelled analysis without starting
// the normalizer. Its registration goes with it.
TEST(ModelingCommands, ACancelReachesAnAnalysisThatHasNotStarted) {
  CommandFixture f;
  // With one command thread and a ten-minute wait, the analysis queues behind the blocker and does
  // not give up while the test runs.
  Runtime runtime(Runtime::Limits{.command_threads = 1, .command_wait = std::chrono::seconds(600)});
  f.services.runtime = &runtime;
  const fs::path drawing = f.home.root() / "Plan.dxf";
  write_bytes(drawing, "0\nSECTION\n");
  f.dialogs.answer_open(drawing);
  auto picked = f.call("zendur_pick_cad", json::object());
  ASSERT_TRUE(picked.has_value()) << picked.error();
  const json request{{"request", {{"path", (*picked)["path"]}, {"outputDir", f.project.string()},
                                  {"projectName", "p"}, {"jobId", "job-q"}, {"options", {{"mode", "ok"}}}}}};

  test::Gate gate;
  std::atomic<bool> held{false};
  // Holds the only thread until the gate opens; `held` shows that the blocker's completion ran.
  runtime.spawn_command(TaskContext::create(), [&] { gate.wait(); }, [&](auto) { held = true; });
  auto answered = std::make_shared<std::promise<CommandResult>>();
  auto analysis = answered->get_future();
  // A hand-built invocation, so the test can cancel while the analysis is still queued and collect
  // its answer afterwards.
  CommandInvocation invocation{"zendur_analyze_cad", request, "main",
                               [answered](CommandResult result) { answered->set_value(std::move(result)); }};
  ASSERT_TRUE(invoke_handler(invocation, f.services));
  // The id's surrounding spaces are trimmed, so " job-q " reaches the job registered as "job-q".
  const auto cancelled = f.call("zendur_cancel_cad_job", json{{"jobId", " job-q "}});
  // The gate opens only after the cancel, so the analysis can reach the thread only once it is
  // already cancelled.
  gate.release();
  EXPECT_EQ(cancelled, json(true));
  ASSERT_EQ(analysis.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // A cancelled analysis answers code 137 with empty detail.
  EXPECT_EQ(analysis.get(), rejected("CAD_ANALYSIS_FAILED(137): "));
  // The cache folder would appear only if the normalizer had run.
  EXPECT_FALSE(fs::exists(f.modeling_root() / "cache")) << "the cancelled analysis went on";
  EXPECT_TRUE(held.load());

  // Nothing of it is left registered: the id is free for the next analysis.
  EXPECT_EQ(f.call("zendur_cancel_cad_job", json{{"jobId", "job-q"}}), json(false));
  // The identical request now runs to the end under the same id.
  auto again = f.call("zendur_analyze_cad", request);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ((*again)["jobId"], "job-q");
}

TEST(ModelingCommands, AModelAndAProjectAreWrittenAndReadBack) {
  CommandFixture f;
  // The chosen path has no extension; the answers below show ".glb" added to it.
  f.dialogs.answer_save(f.modeling_root() / "exports" / "house");
  auto picked = f.call("zendur_pick_glb_export_path", json{{"projectName", "p"}, {"outputDir", f.project.string()}});
  ASSERT_TRUE(picked.has_value()) << picked.error();
  // The twelve given values are padded with 32 up to twenty entries. Each value is sent as a JSON
  // integer and must fit a byte, as the 256 case above shows.
  std::vector<int> bytes = {103, 108, 84, 70, 2, 0, 0, 0, 20, 0, 0, 0};
  bytes.resize(20, 32);
  auto written = f.call("zendur_write_glb", json{{"request", {{"outputDir", f.project.string()},
                                                              {"projectName", "p"},
                                                              {"targetPath", (*picked)["path"]},
                                                              {"bytes", bytes}}}});
  ASSERT_TRUE(written.has_value()) << written.error();
  // The size is the byte count. The relative path is the chosen file under the modeling root, with
  // its extension added.
  EXPECT_EQ(*written, json({{"path", (*picked)["path"]}, {"relativePath", "exports/house.glb"}, {"size", 20},
                            {"stats", json::object()}}));

  // The project goes out and comes back unchanged, from project.json under the modeling root.
  const json project{{"version", "zendur-project-v3"}, {"walls", {1}}};
  auto saved = f.call("zendur_save_project", json{{"request", {{"projectName", "p"}, {"outputDir", f.project.string()},
                                                               {"project", project}}}});
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(f.call("zendur_load_project", json{{"request", {{"projectName", "p"}, {"outputDir", f.project.string()}}}}),
            json({{"path", (f.modeling_root() / "project.json").string()}, {"project", project}}));
}

TEST(ModelingCommands, TheChatIgnoresThePagesAddressAndToken) {
  test::GatewayFixture gateway;
  gateway.sign_in();
  CommandFixture f;
  // The chat uses the signed-in gateway session instead of the fixture's own store.
  f.services.session = &gateway.store;
  const json body{{"model", "m"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
  // An empty value, a foreign address and a placeholder all give the same reply.
  for (const char* fake : {"", "http://evil.test/", "placeholder"}) {
    auto reply = f.call("zendur_chat_completion", json{{"request", {{"newapiBaseUrl", fake},
                                                                    {"accessToken", fake},
                                                                    {"userId", fake},
                                                                    {"body", body}}}});
    EXPECT_EQ(reply, test::ModelGateway::chat_document()) << fake;
  }
  // All three calls reached the signed-in gateway, whatever the page sent as its address.
  EXPECT_EQ(gateway.gateway.requests("/v1/chat/completions").size(), 3u);
  // A null body is refused with the model's own message and not as an argument error.
  EXPECT_EQ(f.call("zendur_chat_completion",
                   json{{"request", {{"newapiBaseUrl", ""}, {"accessToken", ""}, {"userId", ""}, {"body", nullptr}}}}),
            rejected("AI建模模型不能为空"));
}

}  // namespace
}  // namespace calvisk
