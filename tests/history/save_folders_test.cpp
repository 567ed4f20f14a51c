// The folder and name rules: the save root, the project folder, the pending folder, extensions, media
// types, mode folders and file-name stems.
#include <unistd.h>

#include <gtest/gtest.h>

#include "history/media_types.hpp"
#include "history/output_folders.hpp"
#include "history/save_folders.hpp"
#include "history_fixture.hpp"

namespace calvisk {
namespace {

using namespace test;

// The last fallback is relative to the working folder: each case runs in an empty one of its own, so that
// what it finds there is only what the case made, wherever the tests are started from.
class ScopedWorkingFolder {
 public:
  // The previous working folder is captured before the switch so that the destructor can go back
  // to it, and the target is created first so that current_path works on a fresh temporary path.
  explicit ScopedWorkingFolder(const fs::path& folder) : before_(fs::current_path()) {
    fs::create_directories(folder);
    fs::current_path(folder);
  }
  // The error_code overload keeps the destructor from throwing if the earlier folder can no longer
  // be entered.
  ~ScopedWorkingFolder() {
    std::error_code ec;
    fs::current_path(before_, ec);
  }
  // Copies are deleted so that only one object restores the working folder.
  ScopedWorkingFolder(const ScopedWorkingFolder&) = delete;
  ScopedWorkingFolder& operator=(const ScopedWorkingFolder&) = delete;

 private:
  fs::path before_;
};

// Each case builds real folders and files under a fresh temporary root. The cases pin the order:
// OneDrive Documents before OneDrive 文档, OneDrive before the personal OneDrive, that before the
// user's own Documents, then 文档, then local data, then the working folder.
TEST(SaveFolders, DefaultSaveRootTakesTheFirstExistingDocumentsFolder) {
  struct Case {
    const char* name;
    std::vector<std::string> folders;  // made under the root, relative
    std::vector<std::string> files;    // plain files made under the root
    // These flags decide whether onedrive_path and onedrive_consumer_path are set and whether
    // local_path keeps its value.
    bool onedrive = true;
    bool consumer = true;
    bool local_data = true;
    std::string expected;  // relative to the root, before "trelisk/image"; "local" / "cwd" for the fallbacks
  };
  const std::vector<Case> cases = {
      {"OneDrive Documents first", {"od/Documents", "od/文档", "odc/Documents", "home/Documents"}, {}, true, true, true, "od/Documents"},
      {"OneDrive 文档 when no Documents", {"od/文档", "home/Documents"}, {}, true, true, true, "od/文档"},
      {"personal OneDrive next", {"odc/文档", "home/Documents"}, {}, true, true, true, "odc/文档"},
      {"the user's own documents", {"home/Documents", "home/文档"}, {}, true, true, true, "home/Documents"},
      {"the user's 文档", {"home/文档"}, {}, true, true, true, "home/文档"},
      {"unset OneDrive variables are left out", {"home/Documents"}, {}, false, false, true, "home/Documents"},
      {"a file is no folder", {"home/文档"}, {"od/Documents", "home/Documents"}, true, true, true, "home/文档"},
      {"no documents: local data", {}, {}, true, true, true, "local"},
      {"no local data either: the current folder", {}, {}, true, true, false, "cwd"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The working folder is switched before expected is computed, so the "cwd" case reads dir/cwd
    // through fs::current_path().
    const ScopedWorkingFolder working(dir.path() / "cwd");
    FakeFolders folders(dir.path());
    // With documents_path reset, only the folders this case makes can decide the result.
    folders.documents_path.reset();
    if (c.onedrive) folders.onedrive_path = dir.path() / "od";
    if (c.consumer) folders.onedrive_consumer_path = dir.path() / "odc";
    if (!c.local_data) folders.local_path.clear();
    for (const auto& f : c.folders) fs::create_directories(dir.path() / f);
    // A plain file at od/Documents or home/Documents must be skipped, because the candidate has to
    // be a directory.
    for (const auto& f : c.files) write_bytes(dir.path() / f, "x");
    fs::path expected;
    // Both fallbacks append "generated" where a documents folder gets "trelisk/image".
    if (c.expected == "local") {
      expected = folders.local_path / "generated";
    } else if (c.expected == "cwd") {
      expected = fs::current_path() / "generated";
    } else {
      expected = dir.path() / c.expected / "trelisk" / "image";
    }
    EXPECT_EQ(default_save_root(folders), expected) << c.name;
    // The result is only a path, so the chosen folder must not be created by the lookup.
    EXPECT_FALSE(fs::exists(expected)) << c.name << ": asking creates nothing";
  }
}

// Nothing is cached between calls. The first call falls back to local data, and once od/Documents
// exists the next call returns it.
TEST(SaveFolders, ADocumentsFolderMadeLaterIsPickedUpByTheNextCall) {
  TempDir dir;
  FakeFolders folders(dir.path());
  folders.documents_path.reset();
  folders.onedrive_path = dir.path() / "od";
  EXPECT_EQ(default_save_root(folders), folders.local_path / "generated");
  fs::create_directories(dir.path() / "od" / "Documents");
  EXPECT_EQ(default_save_root(folders), dir.path() / "od" / "Documents" / "trelisk" / "image");
}

// A non-blank output_dir wins after trimming ASCII and Unicode spaces such as U+3000 and U+00A0.
// Otherwise the project name is placed under the save root after sanitizing: "A:B" becomes "A-B",
// while a missing name or one made only of dots becomes 默认项目.
TEST(SaveFolders, ProjectDirectoryFromTheOutputFolderOrTheProjectName) {
  HistoryEnv env;
  const fs::path root = env.save_root();
  struct Case {
    std::optional<std::string> output_dir;
    std::optional<std::string> project_name;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {"  /work/客厅 \t", "客厅", "/work/客厅"},
      {"\u3000rel/dir\u00A0", std::nullopt, "rel/dir"},
      {"   ", "客厅", root / "客厅"},
      {"", "客厅", root / "客厅"},
      {std::nullopt, std::nullopt, root / "默认项目"},
      {std::nullopt, "A:B", root / "A-B"},
      {std::nullopt, "***", root / "---"},
      {std::nullopt, "...", root / "默认项目"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_project_directory(env.folders, c.output_dir, c.project_name), c.expected)
        << c.output_dir.value_or("(none)") << " / " << c.project_name.value_or("(none)");
  }
}

// The checks run in order: local data first, then the private temporary folder, and an empty path
// when neither is usable.
TEST(SaveFolders, PendingFolderIsInLocalDataOrOurPrivateTemporaryFolder) {
  TempDir dir;
  FakeFolders folders(dir.path());
  EXPECT_EQ(pending_generated_dir(folders), folders.local_path / "pending-generated");
  folders.local_path.clear();
  EXPECT_EQ(pending_generated_dir(folders), folders.temporary_path / "brimova-pending-generated");
  // Once the temporary folder reports an error, the result is an empty path rather than any
  // further fallback.
  folders.temporary_error = "not private";
  EXPECT_EQ(pending_generated_dir(folders), fs::path());
}

// The match ignores case and works by containment, so "photo.jpeg" gives jpg. Unknown types such
// as bmp or svg+xml, and the empty string, give png.
TEST(SaveFolders, ImageExtensionsByContainment) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"image/JPEG", "jpg"}, {"JPG", "jpg"},         {"image/jpg", "jpg"},     {"image/webp", "webp"},
      {"GIF", "gif"},        {"", "png"},            {"image/bmp", "png"},     {"image/svg+xml", "png"},
      {"photo.jpeg", "jpg"}, {"image/png", "png"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(normalize_image_extension(text), expected) << text;
}

// Only the last extension counts, and case is ignored. So "x.mp4.part" gives nullopt, as do
// unknown extensions and a name with no extension.
TEST(SaveFolders, MediaTypesByExtension) {
  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
      {"a/PHOTO.JPG", "image/jpeg"}, {"a.jpeg", "image/jpeg"}, {"b.png", "image/png"},   {"c.WebP", "image/webp"},
      {"d.gif", "image/gif"},        {"e.bmp", "image/bmp"},   {"clip.mp4", "video/mp4"}, {"clip.WEBM", "video/webm"},
      {"notes.txt", std::nullopt},   {"data.json", std::nullopt}, {"noext", std::nullopt}, {"x.mp4.part", std::nullopt},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(media_mime_from_extension(path), expected) << path;
}

// Labels must match exactly. Alias labels map to a canonical folder, for example 顶视渲染 to 室内鸟瞰图.
// Any difference in case or surrounding space falls back to 自由生成.
TEST(OutputFolders, ModeLabelsMapToTheirFoldersExactly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"自由生成", "自由生成"},       {"图片精修", "图片精修"},     {"室内鸟瞰图", "室内鸟瞰图"},
      {"毛胚图渲染", "毛胚图渲染"},   {"视角图生成", "视角图生成"}, {"3D塑膜渲染", "3D塑膜渲染"},
      {"AI建模", "AI建模"},           {"顶视渲染", "室内鸟瞰图"},   {"毛胚渲染", "毛胚图渲染"},
      {"3D塑模渲染", "3D塑膜渲染"},   {"ai建模", "自由生成"},       {"3d塑膜渲染", "自由生成"},
      {" 自由生成", "自由生成"},      {"室内鸟瞰图 ", "自由生成"},  {"", "自由生成"},
  };
  for (const auto& [mode, folder] : cases) EXPECT_EQ(mode_folder(mode), folder) << mode;
}

// A blank output folder resolves to save root/默认项目, with the alias mode joined as its canonical
// folder. An explicit folder is trimmed and the project name is ignored.
TEST(OutputFolders, ResolvedOutputJoinsTheModeFolder) {
  HistoryEnv env;
  const auto blank = resolve_generated_image_output(env.folders, "  ", std::nullopt, "顶视渲染");
  EXPECT_EQ(generated_image_output_json(blank),
            (nlohmann::json{{"root", (env.save_root() / "默认项目").string()},
                            {"folder", "室内鸟瞰图"},
                            {"directory", (env.save_root() / "默认项目" / "室内鸟瞰图").string()}}));
  const auto chosen = resolve_generated_image_output(env.folders, " /w/p ", "ignored", "AI建模");
  EXPECT_EQ(chosen.root, "/w/p");
  EXPECT_EQ(chosen.directory, "/w/p/AI建模");
  // Resolving paths creates nothing on disk.
  EXPECT_FALSE(fs::exists(env.save_root()));
}

// Invalid characters become '-', then dots, spaces and dashes are trimmed from both ends, so
// "<模型A>" gives 模型A. A stem left empty becomes 生成图片. Reserved device names get '_' whatever their
// case or extension, but COM0, COM10, COMX and CONSOLE stay as they are. After the cut to 64
// characters, only trailing dots and spaces are trimmed again: 63 x's plus "-tail" keeps its '-',
// while 63 x's plus ". tail" loses the '.'.
TEST(OutputFolders, ImageStems) {
  // Seventy x's check the plain cut to 64.
  const std::string seventy(70, 'x');
  const std::pair<std::string, std::string> cases[] = {
      {"  ..a:b*c?.. ", "a-b-c"},
      {"<模型A>", "模型A"},
      {"", "生成图片"},
      {" .-?*. ", "生成图片"},
      {"con", "_con"},
      {"Aux.png", "_Aux.png"},
      {"lpt9", "_lpt9"},
      {"COM0", "COM0"},
      {"COM10", "COM10"},
      {"COMX", "COMX"},
      {"CONSOLE", "CONSOLE"},
      {seventy, std::string(64, 'x')},
      {std::string(63, 'x') + ". tail", std::string(63, 'x')},
      {std::string(63, 'x') + "-tail", std::string(63, 'x') + "-"},
      {std::string(62, 'x') + " .tail", std::string(62, 'x')},
      {"Model-X", "Model-X"},
  };
  for (const auto& [name, stem] : cases) EXPECT_EQ(generated_image_stem(name), stem) << name;
}

// Every Unicode White_Space character is removed, including U+0085, U+2028, U+00A0 and U+3000.
// This joins wrapped base64 back into one token.
TEST(OutputFolders, StripWhitespaceRemovesEveryWhiteSpaceCharacter) {
  EXPECT_EQ(strip_whitespace(" a\tb\r\nc\u00A0d\u3000e\u2028f\u0085g "), "abcdefg");
  EXPECT_EQ(strip_whitespace("iVBOR\n  w0KG\ngo="), "iVBORw0KGgo=");
  EXPECT_EQ(strip_whitespace("客厅\u200B"), "客厅\u200B");  // a zero-width space is not White_Space
}

}  // namespace
}  // namespace calvisk
