// Folders below the folder a page names are never links: the sidecar folder, the reference copies'
// folder and the media's own folders are opened beneath the named folder, so a link planted at any of
// them leads nowhere; a folder swapped for a link between a command's check and its act changes nothing
// outside; and the user's files that merely look like temporaries survive every save beside them.
#include <gtest/gtest.h>

#include <cstring>

#include "core/base64.hpp"
#include "core/text.hpp"
#include "history/file_writer.hpp"
#include "history/history_metadata.hpp"
#include "history/history_sidecar.hpp"
#include "history/pending_records.hpp"
#include "history/project_media.hpp"
#include "history/retry_save.hpp"
#include "history_fixture.hpp"

namespace calvisk {
namespace {

using namespace test;
using nlohmann::json;

std::string data_url(const std::string& bytes) { return "data:image/png;base64," + base64_encode(bytes); }

struct LinksEnv : HistoryEnv {
  fs::path project = save_root() / "客厅";
  fs::path image = project / "m-1.png";
  fs::path outside = dir.path() / "outside";
  LinksEnv() {
    write_bytes(image, png_bytes());
    fs::create_directories(outside);
    write_bytes(outside / "kept.txt", "outside");
  }
  std::vector<std::string> outside_names() const { return names_in(outside); }
};

TEST(FolderLinks, ALinkAtTheSidecarOrTheCopiesFolderIsRefusedAndNothingLandsOutside) {
  for (const char* folder : {".history-metadata", ".history-assets"}) {
    SCOPED_TRACE(folder);
    LinksEnv env;
    ScopedFileSteps steps;
    fs::create_directory_symlink(env.outside, env.project / folder);
    const auto stored = persist_generation_history_metadata(env.folders, env.image.string(), json{{"prompt", "p"}},
                                                            json{{{"dataUrl", data_url(png_bytes(300, 'r'))}}});
    ASSERT_FALSE(stored.has_value());
    EXPECT_TRUE(stored.error().ends_with(": " + std::string(std::strerror(ELOOP)))) << stored.error();
    EXPECT_EQ(env.outside_names(), std::vector<std::string>{"kept.txt"});
  }
  LinksEnv env;
  fs::create_directory_symlink(env.outside, env.project / ".history-assets");
  const auto prepared = prepare_generation_history_references(
      env.folders, json{{{"dataUrl", data_url(png_bytes(300, 'r'))}}}, std::nullopt, "客厅", "g");
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error(), "创建历史参考图目录失败 " + (env.project / ".history-assets").string() + ": " +
                                  std::strerror(ELOOP));
  EXPECT_EQ(env.outside_names(), std::vector<std::string>{"kept.txt"});
  // A sidecar folder that is a link is not read through either.
  write_bytes(env.outside / "m-1.png.history.json", R"({"planted":true})");
  fs::create_directory_symlink(env.outside, env.project / ".history-metadata");
  EXPECT_FALSE(read_history_sidecar(env.image).has_value());
}

// A link (or a hard link) planted at a reference copy's own name is no copy: it is replaced by the copy,
// and what it led to stays as it was.
TEST(FolderLinks, ALinkAtACopysHashNameIsReplacedByTheCopy) {
  LinksEnv env;
  ScopedFileSteps steps;
  const std::string bytes = png_bytes(300, 'r');
  const fs::path assets = env.project / ".history-assets";
  fs::create_directories(assets);
  const fs::path copy = assets / (sha256_hex(bytes) + ".png");
  fs::create_symlink(env.outside / "kept.txt", copy);
  const auto stored =
      persist_generation_history_metadata(env.folders, env.image.string(), json::object(), json{{{"dataUrl", data_url(bytes)}}});
  ASSERT_TRUE(stored.has_value()) << stored.error();
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(copy)));
  EXPECT_EQ(read_bytes(copy), bytes);
  EXPECT_EQ(read_bytes(env.outside / "kept.txt"), "outside");

  fs::remove(copy);
  fs::create_hard_link(env.outside / "kept.txt", copy);
  ASSERT_TRUE(persist_generation_history_metadata(env.folders, env.image.string(), json::object(),
                                                  json{{{"dataUrl", data_url(bytes)}}}));
  EXPECT_EQ(read_bytes(copy), bytes);
  EXPECT_EQ(read_bytes(env.outside / "kept.txt"), "outside");
}

// The media's folder is swapped for a link to an outside folder that holds a file of the same name, right
// between the check and the removal: the removal still acts on the folder that was checked.
TEST(FolderLinks, DeleteActsOnTheFolderItChecked) {
  LinksEnv env;
  const fs::path media = env.project / "自由生成";
  const fs::path moved = env.project / "moved-away";
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    fs::create_directories(media);
    write_bytes(media / "a.png", png_bytes());
    write_bytes(env.outside / "a.png", "outside");
    bool swapped = false;
    ScopedFileSteps steps([&](FileOp op, const fs::path& path) {
      if (op == FileOp::Remove && !swapped && path.filename() == "a.png") {
        swapped = true;
        fs::rename(media, moved);
        fs::create_directory_symlink(env.outside, media);
      }
      return 0;
    });
    const auto deleted = delete_project_media(env.folders, (media / "a.png").string(), std::nullopt, "客厅");
    ASSERT_TRUE(swapped);
    ASSERT_TRUE(deleted.has_value()) << deleted.error();
    EXPECT_EQ(read_bytes(env.outside / "a.png"), "outside");
    EXPECT_FALSE(fs::exists(moved / "a.png"));
    fs::remove(media);
    fs::remove_all(moved);
  }
  // A link at a folder below the project is never walked through.
  fs::create_directory_symlink(env.outside, media);
  EXPECT_EQ(delete_project_media(env.folders, (media / "a.png").string(), std::nullopt, "客厅").error(),
            "拒绝删除：目标文件不在当前项目保存路径中");
  EXPECT_EQ(read_bytes(env.outside / "a.png"), "outside");
}

// A link to an outside folder appears at the sidecar folder's name right between the finding that it is
// missing and its making: the sidecar never lands outside.
TEST(FolderLinks, PersistNeverMakesItsSidecarOutside) {
  LinksEnv env;
  const fs::path sidecars = env.project / ".history-metadata";
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    bool swapped = false;
    ScopedFileSteps steps([&](FileOp op, const fs::path& path) {
      if (op == FileOp::MakeFolder && !swapped && path.filename() == ".history-metadata") {
        swapped = true;
        fs::create_directory_symlink(env.outside, sidecars);
      }
      return 0;
    });
    const auto stored = persist_generation_history_metadata(env.folders, env.image.string(), json{{"prompt", "p"}},
                                                            std::nullopt);
    ASSERT_TRUE(swapped);
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error(), "创建生成历史日志目录失败 " + sidecars.string() + ": " + std::strerror(ELOOP));
    EXPECT_EQ(env.outside_names(), std::vector<std::string>{"kept.txt"});
    fs::remove(sidecars);
  }
}

// A retry writes the image, its sidecar, its reference copy and its location record only beneath the
// folder they belong in (the folder the user chose, the planned target's folder, the pending folder): a
// link at any folder below that one is refused with the text of the folder it could not make, and nothing
// lands outside.
TEST(FolderLinks, ARetryWritesNothingThroughALinkBelowItsFolder) {
  const std::string loop = std::strerror(ELOOP);
  enum class Below { Chosen, Planned, Pending };
  struct Case {
    const char* name;
    bool chosen;          // into a folder the user chose (else into the planned target's folder)
    Below below;          // the folder the link is below
    const char* linked;   // the folder that is a link
    const char* head;     // the refusal's text before the linked folder's path
  };
  const std::vector<Case> cases = {
      {"the chosen folder's mode folder", true, Below::Chosen, "自由生成", "创建图片目录失败 "},
      {"the copies' folder below the mode folder", true, Below::Chosen, "自由生成/.history-assets",
       "创建图片目录失败 "},
      {"the sidecars' folder below the mode folder", true, Below::Chosen, "自由生成/.history-metadata",
       "创建生成历史日志目录失败 "},
      {"the copies' folder beside a planned target", false, Below::Planned, ".history-assets", "创建图片目录失败 "},
      {"the sidecars' folder beside a planned target", false, Below::Planned, ".history-metadata",
       "创建生成历史日志目录失败 "},
      {"the location records' folder", true, Below::Pending, ".locations", "创建历史恢复记录目录失败 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinksEnv env;
    ScopedFileSteps steps;
    const fs::path chosen = env.dir.path() / "chosen";
    const fs::path given = c.below == Below::Chosen ? chosen : c.below == Below::Planned ? env.project : env.pending();
    const fs::path cached = env.pending() / "m-1-1.png";
    const fs::path reference = env.dir.path() / "refs" / "ref.png";
    write_bytes(cached, png_bytes(600, 'q'));
    write_bytes(reference, png_bytes(300, 'r'));
    json row = {{"id", "generated-1-1"}, {"fileName", "m-1-1.png"}, {"pendingSave", true},
                {"filePath", cached.string()},
                {"metadata", {{"generation", {{"referenceImages", {{{"originalPath", reference.string()}}}}}}}}};
    if (!c.chosen) row["targetPath"] = (env.project / "m-1-1.png").string();
    write_bytes(pending_record_path(env.folders, cached), row.dump());
    fs::create_directories((given / c.linked).parent_path());
    fs::create_directory_symlink(env.outside, given / c.linked);

    const auto saved = retry_history_save_body(env.folders, cached,
                                               c.chosen ? std::optional(chosen.string()) : std::nullopt, json::object());
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), c.head + (given / c.linked).string() + ": " + loop);
    EXPECT_EQ(env.outside_names(), std::vector<std::string>{"kept.txt"});
    EXPECT_EQ(read_bytes(env.outside / "kept.txt"), "outside");
    EXPECT_TRUE(fs::exists(cached)) << "the only finished copy stays";
    EXPECT_TRUE(fs::exists(pending_record_path(env.folders, cached)));
  }
}

// The project folder (or a folder above it) is swapped for a link to an outside folder that holds the same
// names, right between the judgement of the path and the removal: what goes is the judged file, in the
// folder that was moved away, and the outside file stays.
TEST(FolderLinks, DeleteReachesNothingOutsideWhenTheProjectIsSwappedAfterItsCheck) {
  struct Case {
    const char* name;
    fs::path (*swapped)(const LinksEnv&);  // the folder that is swapped
  };
  const std::vector<Case> cases = {
      {"the project folder", [](const LinksEnv& env) { return env.project; }},
      {"the folder above it", [](const LinksEnv& env) { return env.project.parent_path(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinksEnv env;
    const fs::path media = env.project / "自由生成" / "a.png";
    write_bytes(media, png_bytes());
    const fs::path swapped = c.swapped(env);
    const fs::path moved = swapped.parent_path() / "moved-away";
    const fs::path mirrored = env.outside / media.lexically_relative(swapped);
    write_bytes(mirrored, "outside");
    bool done = false;
    ScopedFileSteps steps([&](FileOp op, const fs::path&) {
      if (op == FileOp::Look && !done) {
        done = true;
        fs::rename(swapped, moved);
        fs::create_directory_symlink(env.outside, swapped);
      }
      return 0;
    });
    const auto deleted = delete_project_media(env.folders, media.string(), std::nullopt, "客厅");
    ASSERT_TRUE(done) << "the path was never looked up";
    ASSERT_TRUE(deleted.has_value()) << deleted.error();
    EXPECT_EQ(*deleted, (json{{"deleted", true}, {"filePath", media.string()}, {"sidecarDeleted", false},
                              {"warning", nullptr}}));
    EXPECT_EQ(read_bytes(mirrored), "outside");
    EXPECT_FALSE(fs::exists(moved / media.lexically_relative(swapped)));
    EXPECT_TRUE(fs::exists(moved / env.image.lexically_relative(swapped))) << "nothing else went";
  }
}

// Names that look like some program's temporaries are the user's: no save beside them removes them.
TEST(FolderLinks, TheUsersLookAlikeFilesSurviveEverySave) {
  LinksEnv env;
  ScopedFileSteps steps;
  const std::vector<std::string> look_alikes = {".notes.2023.12.tmp", ".diary.4194000.7.tmp", "clip.2024.05.mp4.part",
                                                ".m-1.1.part", "m-1.1.part", "m-1.png.history.json.tmp",
                                                ".notes.4194000.7.part", ".m-2.png.1.1.part"};
  for (const auto& name : look_alikes) {
    write_bytes(env.project / name, "mine");
    write_bytes(env.project / ".history-metadata" / name, "mine");
    write_bytes(env.project / ".history-assets" / name, "mine");
  }
  ASSERT_TRUE(write_file_with_parents(env.project / "m-1.png", png_bytes(400)));
  ASSERT_TRUE(write_file_with_parents(env.project / "m-2.png", png_bytes(400)));
  ASSERT_TRUE(persist_generation_history_metadata(env.folders, env.image.string(), json{{"prompt", "p"}},
                                                  json{{{"dataUrl", data_url(png_bytes(300, 'r'))}}}));
  for (const auto& name : look_alikes) {
    for (const fs::path& folder : {env.project, env.project / ".history-metadata", env.project / ".history-assets"}) {
      EXPECT_EQ(read_bytes(folder / name), "mine") << (folder / name);
    }
  }
}

}  // namespace
}  // namespace calvisk
