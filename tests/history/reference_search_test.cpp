// Finding stored reference images again: the direct path, the search by name and size in the usual
// folders, its order, its depth and its entry budget.
#include <gtest/gtest.h>

#include "history/reference_search.hpp"
#include "history_fixture.hpp"

namespace calvisk {
namespace {

using namespace test;
using nlohmann::json;

struct SearchEnv : HistoryEnv {
  fs::path home = folders.home_path;
  SearchEnv() {
    folders.onedrive_path = dir.path() / "OneDrive";
    folders.onedrive_consumer_path = dir.path() / "OneDriveConsumer";
  }
  json resolve(std::vector<json> refs) { return resolve_history_reference_images(folders, refs); }
};

TEST(ReferenceSearch, RootsInTheirOrder) {
  SearchEnv env;
  const fs::path od = env.dir.path() / "OneDrive";
  const fs::path odc = env.dir.path() / "OneDriveConsumer";
  EXPECT_EQ(reference_search_roots(env.folders),
            (std::vector<fs::path>{env.save_root(), env.home / "Desktop", env.home / "桌面", env.home / "Documents",
                                   env.home / "文档", env.home / "Downloads", od / "Desktop", od / "桌面",
                                   od / "Documents", od / "文档", odc / "Desktop", odc / "桌面", odc / "Documents",
                                   odc / "文档"}));
  env.folders.onedrive_path.reset();
  env.folders.onedrive_consumer_path.reset();
  EXPECT_EQ(reference_search_roots(env.folders).size(), 6u);
}

TEST(ReferenceSearch, DirectPathsAndTheNameAndSizeSearch) {
  SearchEnv env;
  const fs::path direct = env.dir.path() / "direct.png";
  write_bytes(direct, png_bytes(300));
  write_bytes(env.dir.path() / "direct.txt", "x");
  const fs::path desktop_photo = env.home / "Desktop" / "Photo.PNG";
  const fs::path documents_photo = env.home / "Documents" / "sub" / "photo.png";
  write_bytes(desktop_photo, png_bytes(100));
  write_bytes(documents_photo, png_bytes(200));
  struct Case {
    const char* name;
    json element;
    std::optional<fs::path> found;
  };
  const std::vector<Case> cases = {
      {"a direct path", {{"path", direct.string()}}, direct},
      {"the first present key decides", {{"persistedPath", nullptr}, {"originalPath", direct.string()}, {"name", "x.png"}},
       std::nullopt},
      {"a direct text file is no image", {{"filePath", (env.dir.path() / "direct.txt").string()}, {"name", "photo.png"}},
       desktop_photo},
      {"name and size: the exact match wins over an earlier one", {{"name", "photo.png"}, {"size", 200}}, documents_photo},
      {"unknown size: the first met", {{"name", "photo.png"}, {"originalSize", 0}}, desktop_photo},
      {"only the first size key counts", {{"name", "photo.png"}, {"originalSize", "200"}, {"size", 200}}, desktop_photo},
      {"a name is matched whole", {{"name", "hoto.png"}}, std::nullopt},
      {"no name: 参考图 n, never an image name", json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    const json answer = env.resolve({c.element});
    ASSERT_EQ(answer.size(), 1u);
    if (!c.found) {
      EXPECT_EQ(answer[0], c.element) << c.name << ": unchanged";
      continue;
    }
    json expected = c.element;
    for (const char* key : {"persistedPath", "path", "thumbnailPath"}) expected[key] = c.found->string();
    expected["recovered"] = true;
    EXPECT_EQ(answer[0], expected) << c.name;
  }
  const json odd = env.resolve({3, "text"});
  EXPECT_EQ(odd, json::array({json::object(), json::object()}));
  std::vector<json> twelve(12, json{{"path", direct.string()}});
  EXPECT_EQ(env.resolve(twelve).size(), 10u);
}

// The search walks the folders themselves: a folder link below a root may lead anywhere (or round in a
// circle) and is not followed, while a link to a file is looked at as that file.
TEST(ReferenceSearch, FolderLinksBelowARootAreNotWalked) {
  SearchEnv env;
  const fs::path outside = env.dir.path() / "outside";
  write_bytes(outside / "secret.png", png_bytes(100));
  fs::create_directories(env.home / "Desktop");
  fs::create_directory_symlink(outside, env.home / "Desktop" / "link");
  fs::create_directory_symlink(env.home / "Desktop", env.home / "Desktop" / "round");
  EXPECT_FALSE(env.resolve({json{{"name", "secret.png"}, {"size", 100}}})[0].contains("persistedPath"));
  fs::create_symlink(outside / "secret.png", env.home / "Desktop" / "found.png");
  EXPECT_EQ(env.resolve({json{{"name", "found.png"}, {"size", 100}}})[0]["persistedPath"],
            (env.home / "Desktop" / "found.png").string());
}

TEST(ReferenceSearch, DepthLimitAndLaterRoots) {
  SearchEnv env;
  write_bytes(env.save_root() / "a" / "b" / "c" / "d" / "deep.png", png_bytes());
  write_bytes(env.save_root() / "a" / "b" / "c" / "d" / "e" / "deeper.png", png_bytes());
  // (Under 桌面: a 文档 folder there would become the save root.)
  write_bytes(env.dir.path() / "OneDriveConsumer" / "桌面" / "last.png", png_bytes());
  EXPECT_EQ(env.resolve({json{{"name", "deep.png"}}})[0]["path"],
            (env.save_root() / "a" / "b" / "c" / "d" / "deep.png").string());
  EXPECT_FALSE(env.resolve({json{{"name", "deeper.png"}}})[0].contains("path"));
  EXPECT_EQ(env.resolve({json{{"name", "last.png"}}})[0]["path"],
            (env.dir.path() / "OneDriveConsumer" / "桌面" / "last.png").string());
}

TEST(ReferenceSearch, TheEntryBudgetIsSharedByAllRootsOfOneElement) {
  SearchEnv env;
  // 11,998 entries in the first root; the match is the only entry of the second: it is the 11,999th entry
  // counted and examined. One more entry in the first root makes it the 12,000th, which is not.
  const fs::path crowded = env.save_root();
  fs::create_directories(crowded);
  for (int i = 0; i < 11'998; ++i) write_bytes(crowded / ("f" + std::to_string(i)), "");
  write_bytes(env.home / "Desktop" / "near.png", png_bytes());
  const json found = env.resolve({json{{"name", "near.png"}}, json{{"name", "near.png"}}});
  EXPECT_TRUE(found[0].contains("path"));
  EXPECT_TRUE(found[1].contains("path")) << "each element starts with a fresh budget";
  write_bytes(crowded / "one-more", "");
  EXPECT_FALSE(env.resolve({json{{"name", "near.png"}}})[0].contains("path"));
}

}  // namespace
}  // namespace calvisk
