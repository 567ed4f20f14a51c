// The project media listing: what the walk takes and skips, the newest-first selection under a limit,
// and the rows with their sidecars.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "history/history_sidecar.hpp"
#include "history/project_listing.hpp"
#include "history_fixture.hpp"

namespace calvisk {
namespace {

using namespace test;
using nlohmann::json;

// Sets the file's modification time to `ms` milliseconds since 1970.
void set_mtime(const fs::path& path, std::int64_t ms) {
  struct timespec times[2];
  // Access and modification time get the same value; for 1'700'000'000'010 ms that is
  // 1'700'000'000 seconds and 10'000'000 nanoseconds.
  times[0].tv_sec = times[1].tv_sec = ms / 1000;
  times[0].tv_nsec = times[1].tv_nsec = (ms % 1000) * 1'000'000;
  // AT_SYMLINK_NOFOLLOW stamps a link itself rather than what it points to; on failure the
  // assertion names the path.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Turns each row's file_path into a path relative to root, keeping the rows' order, so
// expectations can be written without the temporary folder's name.
std::vector<std::string> relative_paths(const nlohmann::ordered_json& rows, const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(fs::path(row["file_path"].get<std::string>()).lexically_relative(root).string());
  return out;
}

TEST(ProjectListing, TheWalkTakesMediaFilesAndSkipsLinksDeepFoldersAndHistoryFolders) {
  TempDir dir;
  const fs::path root = dir.path() / "project";
  // Taken: upper-case extensions, a non-ASCII folder, a hidden folder that is not a history
  // folder, and a file four folders down.
  const std::vector<std::string> listed = {"PHOTO.JPG", "clip.WEBM", "自由生成/a.png", ".hidden/b.webp",
                                           "1/2/3/4/deep.gif", "x/movie.mp4"};
  // Skipped: other extensions, the history folders whatever their case, a file five folders down,
  // and a .part file under a media name.
  const std::vector<std::string> skipped = {"notes.txt", "data.json", ".history-metadata/c.png",
                                            ".HISTORY-ASSETS/d.png", ".history-references/e.png",
                                            "1/2/3/4/5/too-deep.png", "partial.png.3.1-2.part"};
  // The pre-increment gives the first listed file base+10 and the last base+60, so ms ends as the
  // newest time, which the first row is checked against below.
  std::int64_t ms = 1'700'000'000'000;
  for (const auto& name : listed) {
    write_bytes(root / name, png_bytes());
    set_mtime(root / name, ms += 10);
  }
  // The skipped files keep the time they were written, so any of them taken by mistake would show
  // up among the rows and break the expected list.
  for (const auto& name : skipped) write_bytes(root / name, png_bytes());
  write_bytes(dir.path() / "elsewhere" / "linked.png", png_bytes());
  // A folder link and a file link inside the project both lead to elsewhere; linked.png must
  // appear neither through the folder nor as itself.
  fs::create_directory_symlink(dir.path() / "elsewhere", root / "linked-folder");
  fs::create_symlink(dir.path() / "elsewhere" / "linked.png", root / "linked.png");

  const auto rows = list_project_media(root, 200);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  // Newest first: the reverse of the order the times were handed out.
  EXPECT_EQ(relative_paths(*rows, root), (std::vector<std::string>{"x/movie.mp4", "1/2/3/4/deep.gif", ".hidden/b.webp",
                                                                   "自由生成/a.png", "clip.WEBM", "PHOTO.JPG"}));
  const auto& first = (*rows)[0];
  std::vector<std::string> keys;
  // The rows are ordered_json, so collecting items() checks the order of the keys, not only their
  // presence.
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "file_name", "file_path", "mime", "size", "modified_ms",
                                            "created_at", "metadata"}));
  EXPECT_EQ(first["id"], (root / "x/movie.mp4").string());
  EXPECT_EQ(first["name"], "movie.mp4");
  EXPECT_EQ(first["file_name"], "movie.mp4");
  // The bytes are PNG even here: the mime type comes from the extension, not the content.
  EXPECT_EQ(first["mime"], "video/mp4");
  EXPECT_EQ(first["size"], png_bytes().size());
  EXPECT_EQ(first["modified_ms"], ms);
  // created_at is the same millisecond count as a string.
  EXPECT_EQ(first["created_at"], std::to_string(ms));
  // No sidecar was written, so metadata is null rather than an empty object.
  EXPECT_TRUE(first["metadata"].is_null());
  EXPECT_EQ((*rows)[4]["mime"], "video/webm");
  EXPECT_EQ((*rows)[5]["mime"], "image/jpeg");
}

TEST(ProjectListing, TheNewestWithinTheLimitTiesByPathDescending) {
  TempDir dir;
  const fs::path root = dir.path() / "p";
  for (int i = 0; i < 8; ++i) {
    const fs::path file = root / ("f" + std::to_string(i) + ".png");
    write_bytes(file, png_bytes());
    set_mtime(file, 1'000'000 + (i < 4 ? 0 : i) * 1000);  // f0..f3 share the oldest time
  }
  write_bytes(root / "old.png", png_bytes());
  set_mtime(root / "old.png", -5000);
  struct Case {
    std::uint64_t limit;
    std::vector<std::string> names;
  };
  // Limit 6 takes f7 to f4 and then two of the four files tied at 1'000'000 ms: the tie falls to
  // the larger path, so f3 and f2 rather than f0 and f1. Limit 9 takes everything, old.png last.
  const std::vector<Case> cases = {
      {3, {"f7.png", "f6.png", "f5.png"}},
      {6, {"f7.png", "f6.png", "f5.png", "f4.png", "f3.png", "f2.png"}},
      {9, {"f7.png", "f6.png", "f5.png", "f4.png", "f3.png", "f2.png", "f1.png", "f0.png", "old.png"}},
  };
  for (const auto& c : cases) {
    const auto rows = list_project_media(root, c.limit);
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(relative_paths(*rows, root), c.names) << c.limit;
  }
  const auto all = list_project_media(root, 9);
  // old.png was set to -5000 ms; the row reports 0 rather than a negative time.
  EXPECT_EQ(all->back()["modified_ms"], 0) << "before 1970";
  EXPECT_EQ(all->back()["created_at"], "0");
}

TEST(ProjectListing, OnlyRegularFilesTakeAPlaceAmongTheNewest) {
  TempDir dir;
  const fs::path root = dir.path() / "project";
  write_bytes(root / "old.png", png_bytes());
  set_mtime(root / "old.png", 1'700'000'000'000);
  // Newer, under media names, but no files: a FIFO and a device.
  ASSERT_EQ(::mkfifo((root / "fifo.png").c_str(), 0600), 0);
  set_mtime(root / "fifo.png", 1'800'000'000'000);
  // Making a device usually needs privileges; where mknod fails the test goes on with the FIFO
  // alone.
  const bool device = ::mknod((root / "device.mp4").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0;
  if (device) set_mtime(root / "device.mp4", 1'800'000'000'001);
  // With a limit of 1, a non-file that counted toward the newest would take the only place and
  // leave old.png out.
  const auto rows = list_project_media(root, 1);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  EXPECT_EQ(relative_paths(*rows, root), std::vector<std::string>{"old.png"});
}

TEST(ProjectListing, LimitsAndFoldersThatCannotBeListed) {
  // Pairs of given and used limit: none means 60, 0 rises to 1, and anything above 200 falls to
  // 200.
  const std::pair<std::optional<std::uint64_t>, std::uint64_t> limits[] = {
      {std::nullopt, 60}, {0, 1}, {1, 1}, {200, 200}, {201, 200}, {500, 200}};
  for (const auto& [given, used] : limits) EXPECT_EQ(clamp_project_image_limit(given), used);

  TempDir dir;
  // A missing folder lists as empty rather than failing.
  EXPECT_EQ(list_project_media(dir.path() / "missing", 60), nlohmann::ordered_json::array());
  write_bytes(dir.path() / "file", "x");
  // A path that is a file is an error carrying the ENOTDIR text.
  const auto not_folder = list_project_media(dir.path() / "file", 60);
  ASSERT_FALSE(not_folder.has_value());
  EXPECT_EQ(not_folder.error(), std::string("读取历史目录失败: ") + std::strerror(ENOTDIR));

  HistoryEnv env;
  const fs::path project = env.save_root() / "客厅";
  // Seventy files, more than the default limit of 60.
  for (int i = 0; i < 70; ++i) write_bytes(project / (std::to_string(i) + ".png"), png_bytes());
  AssetScope scope;
  EXPECT_EQ(list_project_images_task(env.folders, scope, std::nullopt, "客厅", std::nullopt)->size(), 60u);
  // A blank output folder falls back to the project name, and limit 0 is raised to 1.
  EXPECT_EQ(list_project_images_task(env.folders, scope, "  ", "客厅", 0)->size(), 1u);
  // A given output folder wins over the project name; 500 is cut to 200, and all 70 files fit.
  EXPECT_EQ(list_project_images_task(env.folders, scope, project.string(), "ignored", 500)->size(), 70u);
}

TEST(ProjectListing, RowsCarryTheSidecarAndMigrateALegacyOne) {
  TempDir dir;
  const fs::path root = dir.path() / "p";
  write_bytes(root / "with.png", png_bytes());
  ASSERT_TRUE(write_history_sidecar(root / "with.png", json{{"prompt", "a"}}));
  write_bytes(root / "legacy.png", png_bytes());
  // A sidecar only at the legacy path.
  write_bytes(legacy_history_sidecar_path(root / "legacy.png"), R"({"prompt":"old"})");
  const auto rows = list_project_media(root, 10);
  ASSERT_TRUE(rows.has_value());
  // Rows are matched by name, not position, since the two files' order is not set here.
  for (const auto& row : *rows) {
    if (row["name"] == "with.png") {
      EXPECT_EQ(row["metadata"]["prompt"], "a");
    } else {
      EXPECT_EQ(row["metadata"], json::parse(R"({"prompt":"old"})"));
    }
  }
  // Listing moved the legacy sidecar: its old path is gone and the current path holds it.
  EXPECT_FALSE(fs::exists(legacy_history_sidecar_path(root / "legacy.png")));
  EXPECT_TRUE(fs::exists(history_sidecar_path(root / "legacy.png")));
}

// Swaps the subfolders of `root`, one after another and again and again, for links to `outside`, and puts
// each back, until it is stopped.
class LinkSwapper {
 public:
  // The thread starts in the member initializer; stop_ and swaps_ are declared before thread_, so
  // they are initialized before the thread can read them.
  LinkSwapper(fs::path root, std::vector<std::string> subfolders, fs::path outside)
      : thread_([this, root = std::move(root), subfolders = std::move(subfolders), outside = std::move(outside)] {
          for (std::size_t i = 0; !stop_; ++i) {
            // Cycles through the subfolders in turn by taking i modulo their count.
            const fs::path sub = root / subfolders[i % subfolders.size()];
            const fs::path moved = root / (subfolders[i % subfolders.size()] + ".moved");
            // Errors go to ec, so a failing step does not throw inside the thread; the loop simply
            // goes on.
            std::error_code ec;
            // Moves the real folder aside, puts a link to outside under its name, then removes the
            // link and moves the folder back; stop_ is checked only between whole swaps.
            fs::rename(sub, moved, ec);
            fs::create_directory_symlink(outside, sub, ec);
            fs::remove(sub, ec);
            fs::rename(moved, sub, ec);
            ++swaps_;
          }
        }) {}
  LinkSwapper(const LinkSwapper&) = delete;
  LinkSwapper& operator=(const LinkSwapper&) = delete;
  // Joining here keeps a test that leaves early through a failed ASSERT from destroying a
  // still-joinable thread, which would call std::terminate.
  ~LinkSwapper() { stop(); }

  // Stops at the end of a swap, every subfolder back in its place; answers how many swaps were made.
  long stop() {
    stop_ = true;
    // The joinable check lets stop run twice, once by hand and once from the destructor.
    if (thread_.joinable()) thread_.join();
    return swaps_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::thread thread_;
};

// Subfolders of the project swapped for links to an outside folder, again and again, while the project is
// listed many times: every row is a file inside the project with its own sidecar. The outside folder holds
// a file under the same name (of another size, with another sidecar) and one of its own.
TEST(ProjectListing, SubfoldersSwappedForLinksWhileItListsLeadNoRowOutside) {
  TempDir dir;
  const fs::path root = dir.path() / "project";
  const fs::path outside = dir.path() / "outside";
  const std::vector<std::string> subfolders = {"a", "b", "c", "d"};
  // Inside files are 400 bytes and outside ones 999, so a row read through a link shows in its
  // size as well as its sidecar.
  const std::string inside_bytes = png_bytes(400);
  for (const auto& sub : subfolders) {
    write_bytes(root / sub / "same.png", inside_bytes);
    ASSERT_TRUE(write_history_sidecar(root / sub / "same.png", json{{"where", "inside"}}));
  }
  for (const char* name : {"same.png", "outside.png"}) {
    write_bytes(outside / name, png_bytes(999));
    ASSERT_TRUE(write_history_sidecar(outside / name, json{{"where", "outside"}}));
  }
  LinkSwapper swapper(root, subfolders, outside);
  std::vector<std::string> wrong;
  long rows_seen = 0;
  // Up to 3000 listings, ending at the first wrong row.
  for (int run = 0; run < 3000 && wrong.empty(); ++run) {
    const auto rows = list_project_media(root, 200);
    // A failed listing counts as wrong too: the swaps must not make the listing fail.
    if (!rows) {
      wrong.push_back("failed: " + rows.error());
      break;
    }
    for (const auto& row : *rows) {
      ++rows_seen;
      // Rows from a folder moved aside under .moved are still inside the project and pass;
      // anything named outside.png, 999 bytes long or with the outside sidecar does not.
      const bool inside = row["name"] == "same.png" && row["size"] == inside_bytes.size() &&
                          row["metadata"].is_object() && row["metadata"].value("where", "") == "inside";
      if (!inside) wrong.push_back(row.dump());
    }
  }
  // At least one swap must have happened for the race to have been exercised.
  EXPECT_GT(swapper.stop(), 0);
  EXPECT_EQ(wrong, std::vector<std::string>{});
  // Guards against a run that passed only because it saw no rows.
  EXPECT_GT(rows_seen, 0);
  for (const auto& sub : subfolders) EXPECT_FALSE(fs::is_symlink(root / sub)) << "the swapper put each back";
}

// A subfolder swapped for a link between the walk and the rows (here while the first row reads its
// sidecar): the rows after it neither describe nor read anything through the link.
TEST(ProjectListing, ASubfolderSwappedAfterTheWalkGivesNoRowFromOutside) {
  TempDir dir;
  const fs::path root = dir.path() / "project";
  const fs::path outside = dir.path() / "outside";
  write_bytes(root / "newest.png", png_bytes());
  set_mtime(root / "newest.png", 2'000'000);
  write_bytes(root / "sub" / "older.png", png_bytes(400));
  set_mtime(root / "sub" / "older.png", 1'000'000);
  ASSERT_TRUE(write_history_sidecar(root / "sub" / "older.png", json{{"where", "inside"}}));
  write_bytes(outside / "older.png", png_bytes(999));
  ASSERT_TRUE(write_history_sidecar(outside / "older.png", json{{"where", "outside"}}));
  // newest.png is the newer file, so its row, and the open of its sidecar, come before
  // older.png's.
  bool swapped = false;
  ScopedFileSteps steps([&](FileOp op, const fs::path& path) {
    // The first open of newest.png's sidecar happens after the walk found sub/older.png; swapping
    // then puts a link under sub for the rows that follow.
    if (op == FileOp::Open && !swapped && path.filename() == "newest.png.history.json") {
      swapped = true;
      fs::rename(root / "sub", root / "sub.moved");
      fs::create_directory_symlink(outside, root / "sub");
    }
    return 0;
  });
  const auto rows = list_project_media(root, 10);
  // Without the swap the test would prove nothing.
  ASSERT_TRUE(swapped);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  // older.png is dropped rather than described or read through the link.
  EXPECT_EQ(relative_paths(*rows, root), std::vector<std::string>{"newest.png"});
}

// The command lets into the asset scope only files inside the project folder as it resolves: while
// subfolders are swapped for links to an outside folder, no file of that folder is ever allowed.
TEST(ProjectListing, SubfoldersSwappedForLinksLetNoOutsideFileIntoTheScope) {
  HistoryEnv env;
  const fs::path root = env.dir.path() / "project";
  const fs::path outside = env.dir.path() / "outside";
  const std::vector<std::string> subfolders = {"a", "b", "c", "d"};
  for (const auto& sub : subfolders) write_bytes(root / sub / "same.png", png_bytes(400));
  write_bytes(outside / "same.png", png_bytes(999));
  LinkSwapper swapper(root, subfolders, outside);
  AssetScope scope;
  std::size_t allowed = 0;
  // Ends early if an outside file ever got in.
  for (int run = 0; run < 3000 && !scope.allows(outside / "same.png"); ++run) {
    const auto rows = list_project_images_task(env.folders, scope, root.string(), "x", std::nullopt);
    // Failed listings are tolerated here; allowed only counts rows to show listings did succeed.
    if (rows) allowed += rows->size();
  }
  swapper.stop();
  EXPECT_GT(allowed, 0u);
  EXPECT_FALSE(scope.allows(outside / "same.png")) << "a file outside the project entered the scope";
  // Checks the allowed patterns themselves, not only the one file's answer.
  for (const auto& pattern : scope.patterns()) EXPECT_EQ(pattern.find("outside"), std::string::npos) << pattern;
}

TEST(ProjectListing, TheCommandAllowsEveryListedFile) {
  HistoryEnv env;
  const fs::path project = env.dir.path() / "chosen";
  write_bytes(project / "a.png", png_bytes());
  write_bytes(project / "b.txt", "x");
  AssetScope scope;
  const auto rows = list_project_images_task(env.folders, scope, project.string(), "x", std::nullopt);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  EXPECT_EQ(rows->size(), 1u);
  // Only the listed media file is allowed; b.txt was not listed and stays out.
  EXPECT_TRUE(scope.allows(project / "a.png"));
  EXPECT_FALSE(scope.allows(project / "b.txt"));
  const auto listed_once = scope.patterns();
  // One listed file gives one pattern.
  ASSERT_EQ(listed_once.size(), 1u);
  ASSERT_TRUE(list_project_images_task(env.folders, scope, project.string(), "x", std::nullopt).has_value());
  EXPECT_EQ(scope.patterns(), listed_once) << "listing the same files again allows nothing new";
}

}  // namespace
}  // namespace calvisk
