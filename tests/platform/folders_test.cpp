/*
 * Checks how XdgFolders finds application, user and temporary folders from an Environment map, the
 * password database and the user-dirs file, and how ensure_dir makes private folders. Finding the
 * data, cache and key folders creates nothing. Only temporary and ensure_dir touch the disk, and
 * both require owner-only modes. TempHome gives each test its own root with a home, a tmp folder
 * and a writable user-dirs file.
 */
#include "platform/folders.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/fake/temp_home.hpp"
#include "platform/linux/private_dir.hpp"
#include "platform/linux/xdg_folders.hpp"

namespace calvisk {
namespace {

namespace fs = std::filesystem;

// lstat keeps a symlink from reporting its target's mode, and the mask includes the special bits.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(XdgFolders, DataFoldersFollowXdgOrFallBackUnderHome) {
  const std::string id(kApplicationId);
  struct Case {
    const char* name;
    Environment env;
    fs::path roaming, local, cache;
  };
  // An XDG variable is used only when it is absolute and non-empty. Otherwise each folder falls
  // back under HOME, and the application id is appended either way.
  const std::vector<Case> cases = {
      {"defaults", {{"HOME", "/h"}}, "/h/.config/" + id, "/h/.local/share/" + id, "/h/.cache/" + id},
      {"set",
       {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CACHE_HOME", "/k"}},
       "/c/" + id,
       "/d/" + id,
       "/k/" + id},
      {"relative and empty values are ignored",
       {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "rel/c"}, {"XDG_DATA_HOME", ""}, {"XDG_CACHE_HOME", "~/k"}},
       "/h/.config/" + id,
       "/h/.local/share/" + id,
       "/h/.cache/" + id},
  };
  for (const auto& c : cases) {
    const XdgFolders folders(c.env);
    EXPECT_EQ(folders.home(), "/h") << c.name;
    EXPECT_EQ(folders.roaming_data(), c.roaming) << c.name;
    EXPECT_EQ(folders.local_data(), c.local) << c.name;
    EXPECT_EQ(folders.cache(), c.cache) << c.name;
  }
  // A second constructor argument replaces the application id in each derived folder.
  EXPECT_EQ(XdgFolders(Environment{{"HOME", "/h"}}, "other.app").roaming_data(), "/h/.config/other.app");
}

TEST(XdgFolders, HomeComesFromThePasswordDatabaseWithoutHOME) {
  const struct passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  // With HOME missing, or set to a relative path, home comes from the effective user's password
  // entry.
  EXPECT_EQ(XdgFolders(Environment{}).home(), fs::path(pw->pw_dir));
  EXPECT_EQ(XdgFolders(Environment{{"HOME", "relative"}}).home(), fs::path(pw->pw_dir));
}

TEST(XdgFolders, DocumentsFromUserDirsOrTheDefault) {
  struct Case {
    const char* name;
    const char* user_dirs;  // null: no file
    std::vector<std::string> make;  // folders made under home
    std::optional<std::string> expected;  // under home; nullopt: none
  };
  // documents() checks the disk. A folder that is named but missing gives none rather than the
  // default. A later line overrides an earlier one. Only $HOME-based or absolute values count, and
  // escaped quotes are unescaped.
  const std::vector<Case> cases = {
      {"no file, default exists", nullptr, {"Documents"}, "Documents"},
      {"no file, no default", nullptr, {}, std::nullopt},
      {"home relative", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", {"Dokumente", "Documents"}, "Dokumente"},
      {"comments, other entries, quoting",
       "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
       "XDG_DOCUMENTS_DIR=\"$HOME/My \\\"Docs\\\"\"\n",
       {"My \"Docs\"", "Desktop"},
       "My \"Docs\""},
      {"named but missing is none, not the default", "XDG_DOCUMENTS_DIR=\"$HOME/Gone\"\n", {"Documents"},
       std::nullopt},
      {"last line wins", "XDG_DOCUMENTS_DIR=\"$HOME/A\"\nXDG_DOCUMENTS_DIR=\"$HOME/B\"\n", {"A", "B"}, "B"},
      {"relative value ignored", "XDG_DOCUMENTS_DIR=\"Docs\"\n", {"Docs", "Documents"}, "Documents"},
      {"similar name ignored", "XDG_DOCUMENTS_DIRX=\"$HOME/X\"\n", {"X", "Documents"}, "Documents"},
      {"$HOME alone", "XDG_DOCUMENTS_DIR=\"$HOME\"\n", {}, ""},
  };
  for (const auto& c : cases) {
    TempHome home;
    if (c.user_dirs != nullptr) home.write_user_dirs(c.user_dirs);
    for (const auto& dir : c.make) fs::create_directories(home.home() / dir);
    const auto docs = home.folders().documents();
    if (!c.expected) {
      EXPECT_FALSE(docs.has_value()) << c.name << ": " << docs.value_or("");
    } else {
      ASSERT_TRUE(docs.has_value()) << c.name;
      // An empty expectation stands for home itself, which is what a value of $HOME alone gives.
      EXPECT_EQ(*docs, c.expected->empty() ? home.home() : home.home() / *c.expected) << c.name;
    }
  }
  // An absolute path outside home.
  TempHome home;
  const fs::path elsewhere = home.root() / "shared-docs";
  fs::create_directories(elsewhere);
  home.write_user_dirs("XDG_DOCUMENTS_DIR=\"" + elsewhere.string() + "\"\n");
  // An absolute value outside home is taken as it stands.
  EXPECT_EQ(home.folders().documents(), elsewhere);
}

// user_dir returns the named or default path without checking that it exists; documents() does
// check.
TEST(XdgFolders, UserFoldersWhetherOrNotTheyExist) {
  TempHome home;
  EXPECT_EQ(home.folders().user_dir(UserDir::Documents), home.home() / "Documents");
  EXPECT_EQ(home.folders().user_dir(UserDir::Desktop), home.home() / "Desktop");
  EXPECT_EQ(home.folders().user_dir(UserDir::Downloads), home.home() / "Downloads");
  home.write_user_dirs("XDG_DESKTOP_DIR=\"$HOME/桌面\"\nXDG_DOWNLOAD_DIR=\"/srv/dl\"\nXDG_DOCUMENTS_DIR=\"$HOME/文档\"\n");
  const XdgFolders folders = home.folders();
  EXPECT_EQ(folders.user_dir(UserDir::Desktop), home.home() / "桌面");
  EXPECT_EQ(folders.user_dir(UserDir::Downloads), fs::path("/srv/dl"));
  EXPECT_EQ(folders.user_dir(UserDir::Documents), home.home() / "文档");
  EXPECT_FALSE(folders.documents().has_value()) << "named but not there";
  EXPECT_FALSE(fs::exists(home.home() / "桌面"));
}

TEST(XdgFolders, OneDriveRootsFromTheirVariables) {
  struct Case {
    const char* name;
    Environment env;
    std::optional<fs::path> onedrive, consumer;
  };
  // An empty OneDrive value is kept as an empty path, not treated as unset. A value containing the
  // byte 0xff is not valid UTF-8 and counts as unset.
  const std::vector<Case> cases = {
      {"unset", {{"HOME", "/h"}}, std::nullopt, std::nullopt},
      {"set", {{"HOME", "/h"}, {"OneDrive", "/od"}, {"OneDriveConsumer", "/odc"}}, fs::path("/od"), fs::path("/odc")},
      {"empty names the current folder", {{"HOME", "/h"}, {"OneDrive", ""}}, fs::path(""), std::nullopt},
      {"not valid text counts as unset", {{"HOME", "/h"}, {"OneDriveConsumer", "/bad\xff"}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const XdgFolders folders(c.env);
    EXPECT_EQ(folders.onedrive(), c.onedrive) << c.name;
    EXPECT_EQ(folders.onedrive_consumer(), c.consumer) << c.name;
  }
}

TEST(XdgFolders, ResolvingCreatesNothing) {
  TempHome home;
  const XdgFolders folders = home.folders();
  // None of these getters creates its folder.
  for (const auto& dir : {folders.roaming_data(), folders.local_data(), folders.cache(), folders.key_folder()}) {
    EXPECT_FALSE(fs::exists(dir)) << dir;
  }
  // The key folder sits beside the roaming folder, not inside it.
  EXPECT_EQ(folders.key_folder().parent_path(), folders.roaming_data().parent_path());
  // For an id of com.x, the key folder is com.x-keys, sitting beside the com.x roaming folder.
  EXPECT_EQ(folders.key_folder().filename(), std::string(kApplicationId) + "-keys");
}

TEST(XdgFolders, TemporaryIsAPrivateFolderOfOurs) {
  TempHome home;
  // The temporary folder is tmp/calvisk-<euid> under TempHome's root; an euid of 1000 gives
  // tmp/calvisk-1000.
  const fs::path expected = home.root() / "tmp" / ("calvisk-" + std::to_string(::geteuid()));
  const auto first = home.folders().temporary();
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, expected);
  EXPECT_TRUE(fs::is_directory(expected));
  EXPECT_EQ(mode_of(expected), 0700u);
  // A second call accepts the folder the first call made and returns the same path.
  const auto again = home.folders().temporary();
  EXPECT_EQ(again, first);
}

TEST(XdgFolders, TemporaryRefusesAFolderThatIsNotSafelyOurs) {
  struct Case {
    const char* name;
    void (*plant)(const fs::path& dir, const fs::path& root);
  };
  // Before the first call, something is planted where the temporary folder goes: a symlink, a
  // folder open to group or others, or a plain file. Each case makes temporary fail with
  // kFolderNotPrivate followed by that path.
  const std::vector<Case> cases = {
      {"symlink to a folder",
       [](const fs::path& dir, const fs::path& root) {
         fs::create_directory(root / "decoy");
         ::chmod((root / "decoy").c_str(), 0700);
         // The decoy itself is 0700, so only the symlink makes it unacceptable.
         fs::create_directory_symlink(root / "decoy", dir);
       }},
      {"open to others", [](const fs::path& dir, const fs::path&) {
         fs::create_directory(dir);
         ::chmod(dir.c_str(), 0777);
       }},
      {"group readable", [](const fs::path& dir, const fs::path&) {
         fs::create_directory(dir);
         ::chmod(dir.c_str(), 0750);
       }},
      {"a file", [](const fs::path& dir, const fs::path&) { std::ofstream(dir) << "x"; }},
  };
  for (const auto& c : cases) {
    TempHome home;
    const fs::path dir = home.root() / "tmp" / ("calvisk-" + std::to_string(::geteuid()));
    c.plant(dir, home.root());
    const auto temp = home.folders().temporary();
    ASSERT_FALSE(temp.has_value()) << c.name;
    EXPECT_EQ(temp.error(), std::string(kFolderNotPrivate) + dir.string()) << c.name;
  }
}

TEST(EnsureDir, CreatesMissingFoldersPrivatelyAndAcceptsExistingOnes) {
  TempHome home;
  const fs::path deep = home.home() / ".local" / "share" / "a" / "b";
  // Every missing parent is created with mode 0700, not only the last folder.
  ASSERT_TRUE(ensure_dir(deep).has_value());
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(mode_of(deep), 0700u);
  EXPECT_EQ(mode_of(deep.parent_path()), 0700u);
  EXPECT_TRUE(ensure_dir(deep).has_value());

  std::ofstream(home.root() / "plain-file") << "x";
  // A plain file inside the path blocks creation, and the error starts with kFolderNotCreated. An
  // empty path fails as well.
  const auto blocked = ensure_dir(home.root() / "plain-file" / "sub");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().starts_with(kFolderNotCreated)) << blocked.error();
  EXPECT_FALSE(ensure_dir("").has_value());
}

}  // namespace
}  // namespace calvisk
