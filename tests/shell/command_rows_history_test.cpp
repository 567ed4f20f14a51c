// The history commands through the dispatcher, as a page calls them: their kinds, argument reading,
// answers, and the files each one lets the pages load.
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "history/history_fixture.hpp"
#include "history/history_sidecar.hpp"
#include "history/pending_records.hpp"
#include "platform/fake/fake_dialogs.hpp"
#include "shell/command_rows.hpp"
#include "shell_app_fixture.hpp"

namespace calvisk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Points the shell's folders at the history environment and its dialogs at the fake, so commands
// write under the test directory and folder or save pickers answer whatever the test queued.
struct HistoryApp {
  test::HistoryEnv env;
  test::ShellApp app;
  FakeDialogs dialogs;
  test::ScopedFileSteps steps;

  HistoryApp() {
    app.state.services.folders = &env.folders;
    app.state.services.dialogs = &dialogs;
  }
  // The arguments default to an empty object, so a command that reads no keys can be called with
  // its name alone.
  test::Result call(const std::string& command, json args = json::object()) { return app.call(command, std::move(args)); }
  // Asks the shell's asset scope whether a page may load the path; the tests check which commands
  // widen that scope.
  bool allowed(const fs::path& path) { return app.shell.asset_scope().allows(path); }
};

// The size check catches rows beyond these fourteen, and each lookup checks that a row is present
// with its kind.
TEST(HistoryRows, EveryCommandIsInTheTableWithItsKind) {
  const std::vector<std::pair<std::string_view, CommandKind>> expected = {
      {"read_local_image", CommandKind::Sync},
      {"read_local_images", CommandKind::Sync},
      {"list_project_images", CommandKind::Async},
      {"list_pending_history", CommandKind::Async},
      {"retry_history_save", CommandKind::Async},
      {"resolve_generated_image_output", CommandKind::Sync},
      {"persist_generation_history_metadata", CommandKind::Sync},
      {"resolve_history_reference_images", CommandKind::Sync},
      {"prepare_generation_history_references", CommandKind::Sync},
      {"save_3d_captures_to_history", CommandKind::Sync},
      {"save_history_image_as", CommandKind::Sync},
      {"delete_project_media", CommandKind::Sync},
      {"select_save_directory", CommandKind::Sync},
      {"ensure_project_directory", CommandKind::Sync},
  };
  EXPECT_EQ(history_command_rows().size(), expected.size());
  for (const auto& [name, kind] : expected) {
    const CommandRow* row = command_table().find(name);
    ASSERT_NE(row, nullptr) << name;
    EXPECT_EQ(row->kind, kind) << name;
  }
}

TEST(HistoryRows, SaveListLoadAndDeleteAProjectImage) {
  HistoryApp h;
  // A project name outside ASCII makes every step carry a non-ASCII path.
  const fs::path project = h.env.dir.path() / "projects" / "客厅";
  const std::string png = test::png_bytes(400);
  const auto saved = h.call("save_3d_captures_to_history",
                            {{"captures", {{{"dataUrl", "data:image/png;base64," + base64_encode(png)}}}},
                             {"outputDir", project.string()},
                             {"projectName", nullptr}});
  ASSERT_TRUE(saved.has_value()) << saved.error();
  const std::string file = (*saved)[0]["filePath"];
  // Saving a capture does not make its file loadable; the listing below is what adds it to the
  // scope.
  EXPECT_FALSE(h.allowed(file)) << "outside every tree until listed";

  // With outputDir given, the listing reads that directory, so projectName can hold any value
  // here.
  const auto listed = h.call("list_project_images", {{"projectName", "ignored"}, {"outputDir", project.string()}});
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  // List rows spell the key file_path, while capture rows use filePath.
  EXPECT_EQ((*listed)[0]["file_path"], file);
  EXPECT_EQ((*listed)[0]["mime"], "image/png");
  EXPECT_TRUE(h.allowed(file));

  const auto read = h.call("read_local_image", {{"path", file}});
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ((*read)["data_url"], "data:image/png;base64," + base64_encode(png));

  const auto deleted = h.call("delete_project_media", {{"filePath", file}, {"outputDir", project.string()},
                                                       {"projectName", "x"}});
  ASSERT_TRUE(deleted.has_value()) << deleted.error();
  EXPECT_EQ((*deleted)["deleted"], true);
  // After the delete, the listing (here with limit 0) answers an empty array.
  EXPECT_EQ(h.call("list_project_images", {{"projectName", "x"}, {"outputDir", project.string()}, {"limit", 0}}),
            test::Result(json::array()));
}

// nlohmann::ordered_json keeps insertion order, so the returned keys show the order in which the
// answer was built.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// The answer as the page receives it: the two rows keep the order of their tables, every other object
// that the history commands answer lists its keys in byte order.
TEST(HistoryRows, AnswerKeysFollowTheRowTablesAndElseByteOrder) {
  HistoryApp h;
  const fs::path project = h.env.dir.path() / "projects" / "客厅";
  const fs::path image = project / "自由生成" / "m-1-1.png";
  test::write_bytes(image, test::png_bytes(400));
  // The sidecar is written with zeta before alpha, and with y before b one level down, so byte
  // order differs from the order written at both depths.
  ASSERT_TRUE(write_history_sidecar(image, json{{"zeta", 1}, {"alpha", {{"y", 2}, {"b", 3}}}}).has_value());

  const std::vector<std::string> local_keys = {"path", "name", "size", "mime", "data_url"};
  const auto one = h.call("read_local_image", {{"path", image.string()}});
  ASSERT_TRUE(one.has_value()) << one.error();
  EXPECT_EQ(keys_of(*one), local_keys);
  EXPECT_EQ(one->dump(), nlohmann::ordered_json({{"path", image.string()},
                                                 {"name", "m-1-1.png"},
                                                 {"size", 400},
                                                 {"mime", "image/png"},
                                                 {"data_url", "data:image/png;base64," + base64_encode(test::png_bytes(400))}})
                             .dump());
  const auto many = h.call("read_local_images", {{"paths", {image.string(), image.string()}}});
  ASSERT_TRUE(many.has_value()) << many.error();
  ASSERT_EQ(many->size(), 2u);
  for (const auto& row : *many) EXPECT_EQ(keys_of(row), local_keys);

  const auto listed = h.call("list_project_images", {{"projectName", "x"}, {"outputDir", project.string()}});
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  const auto& row = (*listed)[0];
  EXPECT_EQ(keys_of(row), (std::vector<std::string>{"id", "name", "file_name", "file_path", "mime", "size",
                                                     "modified_ms", "created_at", "metadata"}));
  // The sidecar inside the row is written as stored: keys in byte order at every depth.
  EXPECT_EQ(row["metadata"].dump(), json::parse(row["metadata"].dump()).dump());
  // alpha comes first even though it was written second.
  EXPECT_EQ(keys_of(row["metadata"]).front(), "alpha");

  // Free objects: byte order.
  const auto expect_byte_order = [](const nlohmann::ordered_json& object, const std::string& what) {
    ASSERT_TRUE(object.is_object()) << what;
    EXPECT_EQ(object.dump(), json(object).dump()) << what;
  };
  const auto output = h.call("resolve_generated_image_output", {{"projectName", "p"}, {"mode", "自由生成"}});
  ASSERT_TRUE(output.has_value());
  expect_byte_order(*output, "output location");
  const auto stored = h.call("persist_generation_history_metadata",
                             {{"imagePath", image.string()}, {"metadata", {{"zeta", 1}, {"alpha", 2}}}});
  ASSERT_TRUE(stored.has_value()) << stored.error();
  expect_byte_order(*stored, "stored metadata");
  const auto captures = h.call("save_3d_captures_to_history",
                               {{"captures", {{{"dataUrl", "data:image/png;base64," + base64_encode(test::png_bytes())}}}},
                                {"outputDir", project.string()}});
  ASSERT_TRUE(captures.has_value()) << captures.error();
  expect_byte_order((*captures)[0], "capture row");
  const auto deleted = h.call("delete_project_media", {{"filePath", (*captures)[0]["filePath"]},
                                                       {"outputDir", project.string()},
                                                       {"projectName", "x"}});
  ASSERT_TRUE(deleted.has_value()) << deleted.error();
  expect_byte_order(*deleted, "delete answer");
}

// Each call supplies keys in a way that one of them is refused; only the error prefix is checked,
// which names the key that failed.
TEST(HistoryRows, ArgumentsAreReadInOrderAndRefusedByTheirKind) {
  HistoryApp h;
  // Bad values are refused by their kind (2.5 and -1 as a limit), and absent required keys are
  // refused by name.
  const auto refused = [&](const std::string& command, json args, const std::string& key) {
    const auto result = h.call(command, std::move(args));
    ASSERT_FALSE(result.has_value()) << command;
    EXPECT_TRUE(result.error().starts_with("invalid args `" + key + "` for command `" + command + "`: "))
        << result.error();
  };
  refused("list_project_images", {{"projectName", "p"}, {"limit", 2.5}}, "limit");
  refused("list_project_images", {{"projectName", "p"}, {"limit", -1}}, "limit");
  refused("list_project_images", {{"limit", 1}}, "projectName");
  refused("read_local_images", {{"paths", {"a.png", 3}}}, "paths");
  refused("resolve_generated_image_output", {{"outputDir", 5}}, "outputDir");
  refused("resolve_generated_image_output", {{"projectName", "p"}}, "mode");
  refused("retry_history_save", {{"filePath", "a.png"}}, "metadata");
  refused("delete_project_media", {{"filePath", "a.png"}}, "projectName");
  refused("prepare_generation_history_references", {{"referenceImages", json::array()}}, "generationId");
  refused("ensure_project_directory", json::object(), "projectName");
}

TEST(HistoryRows, FolderAndDialogCommands) {
  HistoryApp h;
  const auto output = h.call("resolve_generated_image_output", {{"projectName", "A:B"}, {"mode", "顶视渲染"}});
  ASSERT_TRUE(output.has_value());
  // "A:B" becomes the folder "A-B" under the save root, and the mode value maps to the folder name
  // the test expects.
  EXPECT_EQ((*output)["root"], (h.env.save_root() / "A-B").string());
  EXPECT_EQ((*output)["folder"], "室内鸟瞰图");

  const auto made = h.call("ensure_project_directory", {{"projectName", "客厅"}});
  // The command creates the directory and answers its path as a plain string.
  EXPECT_EQ(made, test::Result((h.env.save_root() / "客厅").string()));
  EXPECT_TRUE(fs::is_directory(h.env.save_root() / "客厅"));

  // One queued folder answer serves one call; the second call finds none and answers null.
  h.dialogs.answer_folder(h.env.dir.path() / "picked");
  EXPECT_EQ(h.call("select_save_directory"), test::Result((h.env.dir.path() / "picked").string()));
  EXPECT_EQ(h.call("select_save_directory"), test::Result(nullptr));

  const fs::path source = h.env.dir.path() / "a.png";
  test::write_bytes(source, test::png_bytes());
  // With no save answer queued, the command answers null and copies nothing. The queued answer
  // "copy" then gets the source's .png extension added.
  EXPECT_EQ(h.call("save_history_image_as", {{"sourcePath", source.string()}}), test::Result(nullptr));
  h.dialogs.answer_save(h.env.dir.path() / "copy");
  const auto copy = h.call("save_history_image_as", {{"sourcePath", source.string()}, {"suggestedName", nullptr}});
  ASSERT_TRUE(copy.has_value()) << copy.error();
  EXPECT_EQ((*copy)["fileName"], "copy.png");
}

TEST(HistoryRows, PendingListingAndRetryAllowTheFilesTheyAnswer) {
  HistoryApp h;
  const fs::path cached = h.env.pending() / "m-1-1.png";
  test::write_bytes(cached, test::png_bytes());
  const fs::path target = h.env.dir.path() / "project" / "m-1-1.png";
  // The pending record for the cached file carries pendingSave and the targetPath where the retry
  // should put it.
  test::write_bytes(pending_record_path(h.env.folders, cached),
                    json{{"id", "g"}, {"filePath", cached.string()}, {"pendingSave", true}, {"targetPath", target.string()}}
                        .dump());
  const auto rows = h.call("list_pending_history");
  ASSERT_TRUE(rows.has_value()) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0]["missingFile"], false);
  // Listing a pending row makes its cached file loadable by the page.
  EXPECT_TRUE(h.allowed(cached));

  // The listed row is passed back as metadata. The retry moves the file to its target, adds the
  // target to the scope, and leaves no pending rows.
  const auto retried = h.call("retry_history_save", {{"filePath", cached.string()}, {"metadata", (*rows)[0]}});
  ASSERT_TRUE(retried.has_value()) << retried.error();
  EXPECT_EQ((*retried)["filePath"], target.string());
  EXPECT_TRUE(h.allowed(target));
  EXPECT_EQ(h.call("list_pending_history"), test::Result(json::array()));
}

}  // namespace
}  // namespace calvisk
