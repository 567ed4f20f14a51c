// The project media commands: the project folder, the folder dialog, save-as through the dialog, and
// deletion confined to the project folder.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <type_traits>

#include "history/history_sidecar.hpp"
#include "history/project_media.hpp"
#include "history_fixture.hpp"
#include "platform/fake/fake_dialogs.hpp"

namespace calvisk {
namespace {

using namespace test;
using nlohmann::json;

// The refusal's text; a success names itself instead, so that it fails the comparison by name rather than
// reading the error of an answer that has none.
template <class T>
std::string refusal(const std::expected<T, std::string>& answer) {
  if (!answer) return answer.error();
  // String answers, as from create_project_directory, are shown as they are; any other answer is
  // dumped as JSON.
  if constexpr (std::is_same_v<T, std::string>) {
    return "succeeded: " + *answer;
  } else {
    return "succeeded: " + json(*answer).dump();
  }
}

// The save-as's two steps with the scripted dialog between them, as the dispatcher runs them.
std::expected<json, std::string> save_history_image_as(FakeDialogs& dialogs, std::string_view source_path,
                                                       const std::optional<std::string>& suggested_name) {
  // The question step checks the source and builds the dialog request; a refusal here returns
  // before any dialog is shown.
  auto question = ask_save_history_image_as(source_path, suggested_name);
  if (!question) return std::unexpected(std::move(question.error()));
  // With no answer queued the scripted dialog counts as dismissed, which the save turns into a
  // null answer.
  const auto chosen = dialogs.choose_now(question->request);
  // The qualified name reaches the library's two-argument save, not this helper.
  return calvisk::save_history_image_as(std::move(*question), chosen);
}

TEST(ProjectMedia, EnsureProjectDirectoryCreatesTheFolderWithItsParents) {
  HistoryEnv env;
  // No output folder, so the project folder is the project name under the save root.
  const auto made = create_project_directory(env.folders, "客厅", std::nullopt);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(*made, (env.save_root() / "客厅").string());
  EXPECT_TRUE(fs::is_directory(*made));
  EXPECT_EQ(create_project_directory(env.folders, "客厅", std::nullopt), made) << "an existing folder is fine";
  write_bytes(env.dir.path() / "file", "x");
  // A file stands where a parent folder would be, so creating fails with ENOTDIR; the leading
  // space on the output folder is trimmed away, as the path in the error shows.
  const fs::path blocked = env.dir.path() / "file" / "sub";
  EXPECT_EQ(refusal(create_project_directory(env.folders, "x", " " + blocked.string())),
            "创建项目图片目录失败 " + blocked.string() + ": " + std::strerror(ENOTDIR));
}

TEST(ProjectMedia, SelectSaveDirectoryAsksForAFolder) {
  const FolderDialogRequest request = ask_select_save_directory();
  EXPECT_EQ(request.title, "选择项目保存路径");
  EXPECT_FALSE(request.start_folder.has_value());
  EXPECT_EQ(select_save_directory(fs::path("/chosen/文件夹")), "/chosen/文件夹");
  // A dismissed dialog answers null.
  EXPECT_EQ(select_save_directory(std::nullopt), nullptr);
}

TEST(ProjectMedia, SaveAsOffersTheSourceTypeAndWritesItsBytes) {
  TempDir dir;
  ScopedFileSteps steps;
  const fs::path source = dir.path() / "src" / "a.JPG";
  write_bytes(source, jpeg_bytes(900));
  struct Case {
    const char* name;
    std::optional<std::string> suggested;
    std::string offered;
    std::string typed;  // relative to the output folder
    std::string saved;
  };
  // The source is a .JPG, so the only filter is jpg and the saved name takes a jpeg extension: a
  // typed .png becomes .jpg, a typed .JPG stays, and a name with none gets .jpg.
  const std::vector<Case> cases = {
      {"typed png becomes the source's jpg", std::nullopt, "a.JPG", "效果图.png", "效果图.jpg"},
      {"suggested name takes the source extension", "result.jpeg", "result.jpg", "r.JPG", "r.JPG"},
      {"blank suggestion offers the source name", "   ", "a.JPG", "plain", "plain.jpg"},
      {"a suggested path offers its file name", " /x/y/渲染.webp ", "渲染.jpg", "same.jpg", "same.jpg"},
      // 100 characters of three bytes: offered within the 255 bytes of a file name, extension kept.
      {"a long suggestion is cut to fit a file name", [] {
         // 100 characters of three bytes each plus .png is 304 bytes, over 255.
         std::string name;
         for (int i = 0; i < 100; ++i) name += "图";
         return name + ".png";
       }(),
       [] {
         // 83 characters give 249 bytes and .jpg brings 253; 84 would give 256, one too many.
         std::string name;
         for (int i = 0; i < 83; ++i) name += "图";
         return name + ".jpg";
       }(),
       "long.jpg", "long.jpg"},
  };
  for (const auto& c : cases) {
    FakeDialogs dialogs;
    const fs::path out = dir.path() / "out";
    fs::create_directories(out);
    // The scripted dialog answers with the typed name inside the output folder.
    dialogs.answer_save(out / c.typed);
    // Spaces around the source path are trimmed before it is read.
    const auto saved = save_history_image_as(dialogs, "  " + source.string() + " ", c.suggested);
    ASSERT_TRUE(saved.has_value()) << c.name << ": " << saved.error();
    // A fresh FakeDialogs per case, so the first recorded request is this case's.
    const auto request = dialogs.saves().at(0);
    EXPECT_EQ(request.title, "图片另存为");
    EXPECT_EQ(request.default_name, c.offered) << c.name;
    ASSERT_EQ(request.filters.size(), 1u);
    EXPECT_EQ(request.filters[0].name, "JPEG 图片");
    EXPECT_EQ(request.filters[0].extensions, std::vector<std::string>{"jpg"});
    // The dialog starts in the source's own folder.
    EXPECT_EQ(request.start_folder, source.parent_path());
    EXPECT_EQ(*saved, (json{{"fileName", c.saved}, {"filePath", (out / c.saved).string()}, {"saved", true},
                            {"size", 900}}))
        << c.name;
    EXPECT_EQ(read_bytes(out / c.saved), jpeg_bytes(900)) << c.name;
    // Emptied between cases, so each starts with nothing saved.
    fs::remove_all(out);
  }
}

TEST(ProjectMedia, SaveAsReplacesTheChosenFileInOneStepAndLeavesNothingElse) {
  TempDir dir;
  const fs::path source = dir.path() / "a.png";
  write_bytes(source, png_bytes(500));
  const fs::path target = dir.path() / "out" / "t.png";
  write_bytes(target, "old");
  {
    // Publishing the temporary file as t.png fails: the error names the target, the old content
    // stays and the temporary file is cleaned up.
    ScopedFileSteps steps(faults_hook({{FileOp::Publish, "t.png", EIO}}));
    FakeDialogs dialogs;
    dialogs.answer_save(target);
    EXPECT_EQ(refusal(save_history_image_as(dialogs, source.string(), std::nullopt)),
              "图片另存为失败 " + target.string() + ": " + std::strerror(EIO));
    EXPECT_EQ(read_bytes(target), "old");
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"t.png"});
  }
  {
    // Now syncing the temporary file fails, before anything is published.
    ScopedFileSteps steps(faults_hook({{FileOp::Sync, "/.brimova-save.", EIO}}));
    FakeDialogs dialogs;
    dialogs.answer_save(target);
    EXPECT_EQ(refusal(save_history_image_as(dialogs, source.string(), std::nullopt)),
              std::string("提交图片临时文件失败: ") + std::strerror(EIO));
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"t.png"});
  }
  ScopedFileSteps steps;
  FakeDialogs dialogs;
  dialogs.answer_save(target);
  // Without faults the old content is replaced by the source's 500 bytes.
  ASSERT_TRUE(save_history_image_as(dialogs, source.string(), std::nullopt).has_value());
  EXPECT_EQ(read_bytes(target), png_bytes(500));
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"t.png"}) << "no .tmp or .bak behind";
}

TEST(ProjectMedia, SaveAsRefusalsAndTheQuietCases) {
  TempDir dir;
  ScopedFileSteps steps;
  const fs::path source = dir.path() / "a.png";
  write_bytes(source, png_bytes(300));
  FakeDialogs dialogs;
  write_bytes(dir.path() / "a.tif", "x");
  // The .tif is refused as an unsupported type.
  EXPECT_EQ(refusal(save_history_image_as(dialogs, (dir.path() / "a.tif").string(), std::nullopt)),
            "当前文件不是支持的图片格式");
  // A missing source is refused with the ENOENT text and its path.
  EXPECT_EQ(refusal(save_history_image_as(dialogs, (dir.path() / "gone.png").string(), std::nullopt)),
            "读取原始图片信息失败 " + (dir.path() / "gone.png").string() + ": " + std::strerror(ENOENT));
  fs::create_directories(dir.path() / "folder.png");
  // A folder with an image name is refused as not a file.
  EXPECT_EQ(refusal(save_history_image_as(dialogs, (dir.path() / "folder.png").string(), std::nullopt)),
            "当前图片原始路径不是文件");
  EXPECT_TRUE(dialogs.saves().empty()) << "no dialog for a refused source";

  // No answer queued: the dialog is dismissed and the answer is null.
  EXPECT_EQ(save_history_image_as(dialogs, source.string(), std::nullopt), json(nullptr)) << "dismissed";
  // The chosen path is the source itself, spelled with a ./ step.
  dialogs.answer_save(dir.path() / "." / "a.png");
  const auto onto_itself = save_history_image_as(dialogs, source.string(), std::nullopt);
  ASSERT_TRUE(onto_itself.has_value());
  EXPECT_EQ((*onto_itself)["saved"], true);
  // Saving onto itself succeeds and leaves no temporary file among the names.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.png", "a.tif", "folder.png"}));
  dialogs.answer_save(dir.path() / "missing" / "b.png");
  // A target in a folder that does not exist is refused.
  EXPECT_EQ(refusal(save_history_image_as(dialogs, source.string(), std::nullopt)), "图片另存为目录不存在");
}

// A project named under the save root with one PNG in a subfolder; remove pads the path with
// spaces, so every deletion here also checks trimming, and gives no output folder.
struct DeleteEnv : HistoryEnv {
  fs::path project = save_root() / "客厅";
  fs::path image = project / "自由生成" / "a.png";
  DeleteEnv() { write_bytes(image, png_bytes()); }
  std::expected<json, std::string> remove(const fs::path& path) {
    return delete_project_media(folders, " " + path.string() + " ", std::nullopt, "客厅");
  }
};

TEST(ProjectMedia, DeletionStaysInsideTheProjectFolder) {
  DeleteEnv env;
  const fs::path sibling = env.save_root() / "客厅2" / "b.png";
  write_bytes(sibling, png_bytes());
  write_bytes(env.dir.path() / "outside.png", png_bytes());
  fs::create_symlink(env.dir.path() / "outside.png", env.project / "link-out.png");
  write_bytes(env.project / "notes.txt", "x");
  fs::create_directories(env.project / "folder.png");
  struct Case {
    const char* name;
    fs::path path;
    std::string error;
  };
  // Each case is refused with its own text; the check after the loop confirms nothing was removed.
  const std::vector<Case> cases = {
      {"a sibling project whose name starts alike", sibling, "拒绝删除：目标文件不在当前项目保存路径中"},
      {"climbing out with ..", env.project / ".." / "客厅2" / "b.png", "拒绝删除：目标文件不在当前项目保存路径中"},
      {"a link that leads out", env.project / "link-out.png", "拒绝删除：目标文件不在当前项目保存路径中"},
      {"not media", env.project / "notes.txt", "拒绝删除：目标不是支持的历史图片或视频文件"},
      {"a folder", env.project / "folder.png", "拒绝删除：目标不是文件"},
      {"missing", env.project / "gone.png",
       "读取待删除文件失败 " + (env.project / "gone.png").string() + ": " + std::strerror(ENOENT)},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(env.remove(c.path)), c.error) << c.name;
  EXPECT_TRUE(fs::exists(sibling) && fs::exists(env.dir.path() / "outside.png") && fs::exists(env.project / "notes.txt"));

  // Naming a project that does not exist is refused with the project folder's path and ENOENT.
  const auto missing_project = delete_project_media(env.folders, env.image.string(), std::nullopt, "没有");
  EXPECT_EQ(refusal(missing_project), "读取项目保存目录失败 " + (env.save_root() / "没有").string() + ": " +
                                         std::strerror(ENOENT));
}

// The success answer for a deletion of file, with no warning.
json deleted(const fs::path& file, bool sidecar_deleted) {
  return json{{"deleted", true}, {"filePath", file.string()}, {"sidecarDeleted", sidecar_deleted}, {"warning", nullptr}};
}

// An answer or a refusal as one text, so that either kind can be compared with either.
std::string outcome(const std::expected<json, std::string>& answer) {
  return answer ? "answered " + answer->dump() : "refused: " + answer.error();
}

// The ENOENT text is spelled out here, as the C library gives it, rather than taken from strerror.
std::string missing(const fs::path& sent) {
  return "读取待删除文件失败 " + sent.string() + ": No such file or directory";
}

// A path is judged by the file it leads to: links on the way or at the name are resolved first and the
// file inside the project is what goes; a missing file is reported as missing wherever it would have been.
TEST(ProjectMedia, DeletionJudgesTheFileThePathLeadsTo) {
  struct Planted {
    fs::path sent;
    std::expected<json, std::string> answer;
    std::vector<fs::path> gone;  // afterwards, nothing under these names
    std::vector<fs::path> kept;  // afterwards, still there (a link as itself)
  };
  struct Case {
    const char* name;
    std::function<Planted(DeleteEnv&)> plant;
  };
  const std::vector<Case> cases = {
      {"a plain file",
       [](DeleteEnv& env) { return Planted{env.image, deleted(env.image, false), {env.image}, {}}; }},
      {"a link inside to a file inside",
       [](DeleteEnv& env) {
         EXPECT_TRUE(write_history_sidecar(env.image, json::object()));
         const fs::path link = env.project / "link.png";
         // A relative target, resolved from the project folder where the link sits.
         fs::create_symlink(fs::path("自由生成") / "a.png", link);
         // The answer names the target file and reports its sidecar deleted; the link stays
         // behind, now leading nowhere.
         return Planted{link, deleted(env.image, true), {env.image, history_sidecar_path(env.image)}, {link}};
       }},
      {"a link inside to a folder inside",
       [](DeleteEnv& env) {
         const fs::path shots = env.project / "shots";
         fs::create_directory_symlink(env.image.parent_path(), shots);
         // Deleting through a folder link removes the real file and the answer names it by its
         // real path.
         return Planted{shots / "a.png", deleted(env.image, false), {env.image}, {shots}};
       }},
      {"a link inside to a file outside",
       [](DeleteEnv& env) {
         const fs::path outside = env.dir.path() / "outside.png";
         write_bytes(outside, png_bytes());
         const fs::path link = env.project / "link-out.png";
         fs::create_symlink(outside, link);
         // Refused: the link leads outside, so the outside file, the link and the image all
         // remain.
         return Planted{link, std::unexpected(std::string("拒绝删除：目标文件不在当前项目保存路径中")), {},
                        {outside, link, env.image}};
       }},
      {"a missing file inside with a media extension",
       [](DeleteEnv& env) {
         const fs::path sent = env.project / "自由生成" / "gone.png";
         return Planted{sent, std::unexpected(missing(sent)), {}, {env.image}};
       }},
      {"a missing gone.json inside",
       [](DeleteEnv& env) {
         // A missing file is reported as missing even when its name is not media, so the missing
         // check comes before the type check.
         const fs::path sent = env.project / "gone.json";
         return Planted{sent, std::unexpected(missing(sent)), {}, {env.image}};
       }},
      {"a missing file outside the project",
       [](DeleteEnv& env) {
         fs::create_directories(env.dir.path() / "elsewhere");
         const fs::path sent = env.dir.path() / "elsewhere" / "gone.png";
         // Outside the project too, a missing file is reported as missing rather than as outside.
         return Planted{sent, std::unexpected(missing(sent)), {}, {env.image}};
       }},
      {"a link inside that leads nowhere",
       [](DeleteEnv& env) {
         const fs::path link = env.project / "dangling.png";
         fs::create_symlink(env.project / "nothing.png", link);
         // A dangling link is reported missing under the link's own path, and the link stays.
         return Planted{link, std::unexpected(missing(link)), {}, {link, env.image}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh environment per case, so one case's deletions cannot affect another.
    DeleteEnv env;
    ScopedFileSteps steps;
    const Planted planted = c.plant(env);
    EXPECT_EQ(outcome(env.remove(planted.sent)), outcome(planted.answer));
    // symlink_status makes a link count as present even when it leads nowhere.
    for (const auto& path : planted.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
    for (const auto& path : planted.kept) EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
  }
}

// A project reached through a linked folder, as users keep them (a documents or projects folder that is a
// link to another disk): its media is deleted all the same, whichever of the two paths names the file, and
// the answer names the file by its own path.
TEST(ProjectMedia, DeletionWorksInAProjectWhosePathGoesThroughALink) {
  struct Case {
    const char* name;
    bool documents_linked;  // else the project is named by an outputDir through a linked projects folder
    bool sent_through_link;
  };
  for (const Case c : {Case{"documents linked, sent through the link", true, true},
                       Case{"documents linked, sent by the real path", true, false},
                       Case{"projects linked, sent through the link", false, true},
                       Case{"projects linked, sent by the real path", false, false}}) {
    SCOPED_TRACE(c.name);
    DeleteEnv env;
    ScopedFileSteps steps;
    fs::path linked;  // the linked folder as the user names it
    fs::path real;    // where it is
    std::optional<std::string> output_dir;
    if (c.documents_linked) {
      linked = *env.folders.documents_path;
      real = env.dir.path() / "real-documents";
    } else {
      // Here the save root stays where it is and a separate projects link names it, the project
      // given through the outputDir.
      linked = env.dir.path() / "projects";
      real = env.save_root();
      output_dir = (linked / "客厅").string();
    }
    // The documents folder moves to real-documents and a link takes its old name, so the save root
    // lies behind the link.
    if (c.documents_linked) fs::rename(linked, real);
    fs::create_directory_symlink(real, linked);
    // The image's path below the linked folder, or below the save root, joined onto the real
    // folder.
    const fs::path real_image = real / env.image.lexically_relative(c.documents_linked ? linked : env.save_root());
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(real_image))) << real_image;
    const fs::path sent = c.sent_through_link ? linked / real_image.lexically_relative(real) : real_image;
    ASSERT_TRUE(write_history_sidecar(real_image, json::object()));
    // The answer names the file with every link resolved, whichever path was sent.
    const fs::path canonical_image = fs::canonical(real_image);

    const auto answer = delete_project_media(env.folders, sent.string(), output_dir, "客厅");
    EXPECT_EQ(outcome(answer), outcome(deleted(canonical_image, true)));
    EXPECT_FALSE(fs::exists(real_image));
    EXPECT_FALSE(fs::exists(history_sidecar_path(real_image)));
    // The link itself survives the deletion.
    EXPECT_TRUE(fs::is_symlink(linked));
  }
}

// A link put on the way after the path was resolved is not followed, even to a file inside the project:
// the deletion is refused as going through a link and nothing is removed.
TEST(ProjectMedia, DeletionRefusesALinkThatTurnsUpAfterThePathWasResolved) {
  struct Case {
    const char* name;
    std::function<fs::path(DeleteEnv&)> swap;  // returns where the file now is
  };
  const std::vector<Case> cases = {
      {"the file's folder",
       [](DeleteEnv& env) {
         const fs::path moved = env.project / "moved";
         fs::rename(env.image.parent_path(), moved);
         fs::create_directory_symlink(moved, env.image.parent_path());
         return moved / "a.png";
       }},
      {"the file itself",
       [](DeleteEnv& env) {
         const fs::path moved = env.project / "b.png";
         fs::rename(env.image, moved);
         fs::create_symlink(moved, env.image);
         return moved;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeleteEnv env;
    fs::path moved;
    ScopedFileSteps steps([&](FileOp op, const fs::path&) {
      // The swap happens on the first path lookup; moved stays set afterwards, so it happens only
      // once.
      if (op == FileOp::Look && moved.empty()) moved = c.swap(env);
      return 0;
    });
    const auto answer = env.remove(env.image);
    ASSERT_FALSE(moved.empty()) << "the path was never looked up";
    // Even though the link leads to a file inside the project, the deletion is refused.
    EXPECT_EQ(refusal(answer), "拒绝删除：目标路径含有链接");
    // The file survives under its new name.
    EXPECT_EQ(read_bytes(moved), png_bytes());
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(env.image.parent_path())) ||
                fs::is_symlink(fs::symlink_status(env.image)));
  }
}

TEST(ProjectMedia, DeletionRemovesTheFileAndItsSidecars) {
  DeleteEnv env;
  ASSERT_TRUE(write_history_sidecar(env.image, json::object()));
  // Both the current and the legacy sidecar exist before the deletion.
  write_bytes(legacy_history_sidecar_path(env.image), "{}");
  // The ./ step is resolved away: the answer names the plain image path.
  const auto deleted = env.remove(env.project / "." / "自由生成" / "a.png");
  ASSERT_TRUE(deleted.has_value()) << deleted.error();
  EXPECT_EQ(*deleted, (json{{"deleted", true}, {"filePath", env.image.string()}, {"sidecarDeleted", true},
                            {"warning", nullptr}}));
  // Only the empty metadata folder remains: the file and both sidecars are gone.
  EXPECT_EQ(names_in(env.image.parent_path()), std::vector<std::string>{".history-metadata"});
  EXPECT_EQ(names_in(env.image.parent_path() / ".history-metadata"), std::vector<std::string>{});

  // Videos in both letter cases are deleted; with no sidecar the answer reports none deleted and
  // no warning.
  for (const char* name : {"clip.mp4", "clip.WEBM"}) {
    write_bytes(env.project / name, "video");
    const auto video = env.remove(env.project / name);
    ASSERT_TRUE(video.has_value()) << name;
    EXPECT_EQ((*video)["sidecarDeleted"], false);
    EXPECT_EQ((*video)["warning"], nullptr);
  }

  write_bytes(env.image, png_bytes());
  ASSERT_TRUE(write_history_sidecar(env.image, json::object()));
  write_bytes(legacy_history_sidecar_path(env.image), "{}");
  // The hook fails removals matching .history.json with EACCES.
  ScopedFileSteps steps(faults_hook({{FileOp::Remove, ".history.json", EACCES}}));
  const auto warned = env.remove(env.image);
  ASSERT_TRUE(warned.has_value());
  EXPECT_FALSE(fs::exists(env.image));
  EXPECT_EQ((*warned)["sidecarDeleted"], false);
  const std::string one = std::string("清理历史信息失败: ") + std::strerror(EACCES);
  // The file is still deleted; two sidecar failures are reported, their texts joined.
  EXPECT_EQ((*warned)["warning"], one + "；" + one);
}

}  // namespace
}  // namespace calvisk
