// The pending history listing: which records, cached images and location records become rows, in what
// order, which files the pages may then load, and duplicates by id.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "core/json.hpp"
#include "history/generated_image_save.hpp"
#include "history/history_metadata.hpp"
#include "history/history_save_lock.hpp"
#include "history/history_sidecar.hpp"
#include "history/pending_listing.hpp"
#include "history/pending_records.hpp"
#include "child_answers.hpp"
#include "support/refused_calls.hpp"
#include "history_fixture.hpp"

namespace calvisk {
namespace {

using namespace test;
using nlohmann::json;

struct ListingEnv : HistoryEnv {
  fs::path project = dir.path() / "project";
  fs::path chosen = dir.path() / "chosen";

  void record(const fs::path& image, json row, std::optional<fs::path> stored_as = std::nullopt) const {
    row["filePath"] = image.string();
    write_bytes(stored_as.value_or(pending_record_path(folders, image)), row.dump());
  }
  void location(const fs::path& image, json row) const {
    row["filePath"] = image.string();
    write_bytes(location_record_path(folders, image), row.dump());
  }
  // The rows by id (each id once in these fixtures).
  static std::map<std::string, json> by_id(const json& rows) {
    std::map<std::string, json> out;
    for (const auto& row : rows) out[row.value("id", "")] = row;
    return out;
  }
};

TEST(PendingListing, RecordsCachedImagesAndLocationsBecomeRows) {
  ListingEnv env;
  const fs::path cached = env.pending() / "a-1-1.png";
  write_bytes(cached, png_bytes());
  env.record(cached, {{"id", "A"}, {"pendingSave", true}, {"targetPath", (env.project / "a-1-1.png").string()}});
  env.record(env.project / "gone.png", {{"id", "B"}, {"pendingSave", false}});
  // Records that are not listed: upper-case hex, a "JSON" extension, one copied under another name, and one
  // whose JSON is not an object.
  const fs::path c_image = env.project / "c.png";
  write_bytes(c_image, png_bytes());
  std::string upper = pending_record_path(env.folders, c_image).filename().string();
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  env.record(c_image, {{"id", "C"}}, env.pending() / ".records" / (upper.substr(0, 64) + ".json"));
  env.record(c_image, {{"id", "D"}}, pending_record_path(env.folders, c_image).replace_extension(".JSON"));
  env.record(c_image, {{"id", "E"}}, pending_record_path(env.folders, env.project / "other.png"));
  write_bytes(pending_record_path(env.folders, ""), "[1,2]");
  write_bytes(env.pending() / ".records" / "broken.json", "{");

  const fs::path legacy = env.pending() / "legacy.png";
  write_bytes(legacy, png_bytes());
  ASSERT_TRUE(write_history_sidecar(legacy, json{{"generation", {{"storage", {{"targetPath", "/t/legacy.png"}}}}}}));
  write_bytes(env.pending() / "bare.WEBP", png_bytes());
  write_bytes(env.pending() / "notes.txt", "x");
  fs::create_directories(env.pending() / "folder.png");

  const fs::path moved = env.chosen / "自由生成" / "x.png";
  write_bytes(moved, png_bytes());
  ASSERT_TRUE(write_history_sidecar(moved, json{{"prompt", "saved elsewhere"}}));
  env.location(moved, {{"id", "L"}, {"pendingSave", false}, {"metadata", "stale"}});
  env.location(env.chosen / "gone.png", {{"id", "L-gone"}});
  const fs::path no_sidecar = env.chosen / "plain.png";
  write_bytes(no_sidecar, png_bytes());
  env.location(no_sidecar, {{"id", "L-plain"}});

  const auto rows = list_pending_history_body(env.folders);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  auto found = ListingEnv::by_id(*rows);
  std::vector<std::string> ids;
  for (const auto& [id, row] : found) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{(env.pending() / "bare.WEBP").string(), legacy.string(), "A", "B", "L"}));

  EXPECT_EQ(found["A"]["missingFile"], false);
  EXPECT_EQ(found["B"]["missingFile"], true);
  EXPECT_FALSE(found["A"].contains("legacyCache"));

  const json& legacy_row = found[legacy.string()];
  EXPECT_EQ(legacy_row["filePath"], legacy.string());
  EXPECT_EQ(legacy_row["fileName"], "legacy.png");
  EXPECT_EQ(legacy_row["pendingSave"], true);
  EXPECT_EQ(legacy_row["legacyCache"], true);
  EXPECT_EQ(legacy_row["targetPath"], "/t/legacy.png");
  EXPECT_TRUE(legacy_row["modified_ms"].is_number_unsigned());
  EXPECT_EQ(legacy_row["metadata"]["generation"]["storage"]["targetPath"], "/t/legacy.png");
  const json& bare_row = found[(env.pending() / "bare.WEBP").string()];
  EXPECT_EQ(bare_row["targetPath"], "");
  EXPECT_EQ(bare_row["metadata"], json::object());
  EXPECT_FALSE(bare_row.contains("missingFile"));

  EXPECT_EQ(found["L"]["recoveredLocation"], true);
  EXPECT_EQ(found["L"]["metadata"]["prompt"], "saved elsewhere");

  // Groups in order: records, cached images, locations.
  EXPECT_EQ((*rows)[0]["id"].get<std::string>().size(), 1u);
  EXPECT_EQ(rows->back()["id"], "L");
  EXPECT_TRUE(fs::is_directory(env.pending() / ".records"));
  EXPECT_FALSE(env.lock.lock().is_broken()) << "the array record neither crashed nor broke the lock";
}

TEST(PendingListing, AnEmptyPendingFolderAnswersNoRowsAndLeavesRecordsBehind) {
  ListingEnv env;
  const auto rows = list_pending_history_body(env.folders);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  EXPECT_EQ(*rows, json::array());
  EXPECT_EQ(names_in(env.pending()), std::vector<std::string>{".records"});

  env.lock.lock().break_for_test();
  EXPECT_EQ(list_pending_history_body(env.folders).error(), "历史保存锁不可用");
}

TEST(PendingListing, MissingFileTellsWhetherTheRecordsImageIsARegularFile) {
  ListingEnv env;
  const fs::path elsewhere = env.project / "kept.png";
  write_bytes(elsewhere, png_bytes());
  struct Case {
    const char* id;
    fs::path image;
    bool missing;
  };
  const std::vector<Case> cases = {
      {"cached", env.pending() / "cached.png", false},
      {"deleted", env.pending() / "deleted.png", true},
      {"link-to-image", env.pending() / "link.png", false},
      {"dangling-link", env.pending() / "dangling.png", true},
      {"folder", env.pending() / "folder.png", true},
      {"fifo", env.pending() / "fifo.png", true},
      {"other-folder", elsewhere, false},
      {"other-folder-deleted", env.project / "gone.png", true},
      {"dotted-path", env.pending() / "sub" / ".." / "cached.png", false},
  };
  write_bytes(env.pending() / "cached.png", png_bytes());
  fs::create_symlink(elsewhere, env.pending() / "link.png");
  fs::create_symlink(env.pending() / "nothing.png", env.pending() / "dangling.png");
  fs::create_directories(env.pending() / "folder.png");
  fs::create_directories(env.pending() / "sub");
  ASSERT_EQ(::mkfifo((env.pending() / "fifo.png").c_str(), 0600), 0);
  for (const auto& c : cases) env.record(c.image, {{"id", c.id}, {"pendingSave", true}});

  const auto rows = list_pending_history_body(env.folders);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  auto found = ListingEnv::by_id(*rows);
  for (const auto& c : cases) {
    ASSERT_TRUE(found.contains(c.id)) << c.id;
    EXPECT_EQ(found[c.id]["missingFile"], c.missing) << c.id;
  }
}

// Each folder below the pending folder made a link to an outside folder holding what a reader of that
// folder would take: a record and a location record naming an outside image, and a cached copy's sidecar.
// Nothing is read, listed, allowed or written through the link; a link at the records' folder is refused
// by name, one at the locations' folder adds no rows (as a missing one does), and one at the sidecars'
// folder leaves the cached copy without its sidecar.
TEST(PendingListing, ALinkBelowThePendingFolderIsNeverReadThrough) {
  struct Case {
    const char* linked;
    bool refused;
  };
  for (const Case& c : {Case{".records", true}, Case{".locations", false}, Case{".history-metadata", false}}) {
    SCOPED_TRACE(c.linked);
    ListingEnv env;
    const fs::path outside = env.dir.path() / "outside";
    const fs::path planted = env.dir.path() / "elsewhere" / "planted.png";
    write_bytes(planted, png_bytes());
    ASSERT_TRUE(write_history_sidecar(planted, json{{"prompt", "planted"}}));
    const json row = {{"id", "planted"}, {"filePath", planted.string()}, {"pendingSave", true}};
    write_bytes(outside / pending_record_path(env.folders, planted).filename(), row.dump());
    write_bytes(outside / "cached.png.history.json", R"({"generation":{"storage":{"targetPath":"/planted"}}})");
    const fs::path cached = env.pending() / "cached.png";
    write_bytes(cached, png_bytes());
    fs::create_directory_symlink(outside, env.pending() / c.linked);
    const auto outside_names = names_in(outside);

    AssetScope scope;
    const auto rows = list_pending_history(env.folders, scope);
    if (c.refused) {
      ASSERT_FALSE(rows.has_value()) << rows->dump();
      EXPECT_EQ(rows.error(),
                "读取历史恢复记录目录失败 " + (env.pending() / ".records").string() + ": " + std::strerror(ELOOP));
    } else {
      ASSERT_TRUE(rows.has_value()) << rows.error();
      ASSERT_EQ(rows->size(), 1u) << rows->dump();
      EXPECT_EQ((*rows)[0]["filePath"], cached.string());
      EXPECT_EQ((*rows)[0]["metadata"], json::object());
      EXPECT_EQ((*rows)[0]["targetPath"], "");
    }
    EXPECT_FALSE(scope.allows(planted));
    EXPECT_TRUE(fs::is_symlink(env.pending() / c.linked));
    EXPECT_EQ(names_in(outside), outside_names);
    EXPECT_EQ(read_json(outside / pending_record_path(env.folders, planted).filename()), row);
  }
}

// A pending history with a row of each kind, each of which a listing reads through folders of its own.
struct ThreeKindsEnv : ListingEnv {
  ThreeKindsEnv() {
    const fs::path cached = pending() / "a-1-1.png";
    write_bytes(cached, png_bytes());
    record(cached, {{"id", "A"}, {"pendingSave", true}});
    const fs::path legacy = pending() / "legacy.png";
    write_bytes(legacy, png_bytes());
    EXPECT_TRUE(write_history_sidecar(legacy, json{{"prompt", "legacy"}}));
    const fs::path moved = chosen / "x.png";
    write_bytes(moved, png_bytes());
    EXPECT_TRUE(write_history_sidecar(moved, json{{"prompt", "moved"}}));
    location(moved, {{"id", "L"}});
  }
  std::string answer() const {
    const auto rows = list_pending_history_body(folders);
    return rows ? "rows " + rows->dump() : "error " + rows.error();
  }
};

// A file no record could be (1 TiB, sparse) among the records or the location records, under the name a
// record would have: the listing passes over it as over any other file that is none of ours, without
// reading it, and answers the other rows; the history save lock stays whole, so a later listing answers the
// same and a later save keeps its record.
TEST(PendingListing, AFileTooLargeForARecordIsPassedOverAndTheSaveLockStaysWhole) {
  for (const char* folder : {".records", ".locations"}) {
    SCOPED_TRACE(folder);
    ThreeKindsEnv env;
    const std::string whole = env.answer();
    ASSERT_TRUE(whole.starts_with("rows ")) << whole;
    const fs::path image = env.project / "large.png";
    write_bytes(image, png_bytes());
    const fs::path large = std::string(folder) == ".records" ? pending_record_path(env.folders, image)
                                                             : location_record_path(env.folders, image);
    write_bytes(large, "{");
    fs::resize_file(large, std::uint64_t{1} << 40);

    EXPECT_EQ(env.answer(), whole);
    EXPECT_EQ(env.answer(), whole) << "a later listing";
    EXPECT_FALSE(env.lock.lock().is_broken());
    const fs::path saved = env.pending() / "n-1-1.png";
    write_bytes(saved, png_bytes());
    json row = {{"id", "N"}, {"filePath", saved.string()}, {"pendingSave", true}};
    const auto recorded = record_pending_history(env.folders, row, json{{"prompt", "later"}});
    ASSERT_TRUE(recorded.has_value()) << recorded.error();
    const auto rows = list_pending_history_body(env.folders);
    ASSERT_TRUE(rows.has_value()) << rows.error();
    EXPECT_EQ(ListingEnv::by_id(*rows)["N"]["metadata"]["prompt"], "later");
  }
}

// The bound a record is read with: a record of exactly record_byte_limit() bytes is one, a byte more is
// none. The bound is lowered for the test, so that a record at it is cheap to make.
TEST(PendingListing, ARecordAtTheBoundIsListedAndOneByteMoreIsNot) {
  ScopedRecordByteLimit lowered(std::uint64_t{64} << 10);
  const std::uint64_t bound = record_byte_limit();
  for (const bool location : {false, true}) {
    SCOPED_TRACE(location ? "a location record" : "a record");
    ListingEnv env;
    const fs::path at_bound = env.chosen / "at-bound.png";
    const fs::path above = env.chosen / "above.png";
    for (const auto& [image, size] : {std::pair{at_bound, bound}, std::pair{above, bound + 1}}) {
      write_bytes(image, png_bytes());
      ASSERT_TRUE(write_history_sidecar(image, json{{"prompt", "p"}}));
      std::string text = json{{"id", image.filename().string()}, {"filePath", image.string()}}.dump();
      text.resize(static_cast<std::size_t>(size), ' ');  // white space after the object is still the object
      write_bytes(location ? location_record_path(env.folders, image) : pending_record_path(env.folders, image), text);
    }
    const auto rows = list_pending_history_body(env.folders);
    ASSERT_TRUE(rows.has_value()) << rows.error();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0]["id"], "at-bound.png");
  }
}

// What a page may send as an image's history metadata (a long prompt, reference images inline as data
// URLs), around the 8 MiB a record was once read with and well past it. An image saved with an 8.5 MB prompt
// while its project folder cannot be made is settled when the page stores that metadata, and records of
// the other sizes stand beside it: the listing answers each with its metadata whole.
TEST(PendingListing, RecordsOfTheSizesAPageSendsAreListedAndSettled) {
  ListingEnv env;
  ScopedFileSteps steps;
  // Record texts made by hand: building them as JSON values in the test would cost more than the listing.
  const auto data_urls = [](std::size_t count) {
    std::string list;
    for (std::size_t i = 0; i < count; ++i) {
      list += std::string(i == 0 ? "" : ",") + R"({"name":"ref.png","dataUrl":"data:image/png;base64,)" +
              std::string(786'432, static_cast<char>('A' + i)) + R"("})";
    }
    return R"({"generation":{"referenceImages":[)" + list + "]}}";
  };
  struct Case {
    const char* id;
    std::string metadata;  // its text
    std::size_t prompt = 0;
    std::size_t references = 0;
  };
  const std::vector<Case> planted = {
      {"an 8.3 MB prompt", R"({"prompt":")" + std::string(8'300'000, 'p') + R"("})", 8'300'000},
      {"12 reference data URLs (9 MiB)", data_urls(12), 0, 12},
      {"18 reference data URLs (13.5 MiB)", data_urls(18), 0, 18},
  };
  for (const Case& c : planted) {
    const fs::path image = env.project / (std::string(c.id) + ".png");
    write_bytes(pending_record_path(env.folders, image), R"({"filePath":")" + image.string() + R"(","id":")" + c.id +
                                                             R"(","pendingSave":true,"metadata":)" + c.metadata + "}");
  }
  // A file where the project folder would go: it cannot be made, and the image waits in the pending folder.
  write_bytes(env.dir.path() / "blocked", "a file");
  const std::vector<DecodedImage> images = {{png_bytes(), "image/png", "b64_json"}};
  const std::string prompt(8'500'000, 'p');
  const auto saved = save_generated_image(env.folders, images, (env.dir.path() / "blocked" / "p").string(), "m",
                                          std::nullopt, json{{"prompt", prompt}});
  ASSERT_TRUE(saved.has_value()) << saved.error();
  const json& row = saved->rows.at(0);
  ASSERT_EQ(row["pendingSave"], true);
  for (const json& warning : saved->warnings) EXPECT_FALSE(warning.contains("phase")) << warning["error"];
  const auto persisted = persist_generation_history_metadata(env.folders, row["filePath"].get<std::string>(),
                                                             json{{"prompt", prompt + " (stored)"}}, std::nullopt);
  ASSERT_TRUE(persisted.has_value()) << persisted.error();

  const auto rows = list_pending_history_body(env.folders);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  std::map<std::string, const json*> found;
  for (const json& listed : *rows) found[listed.value("id", "")] = &listed;
  ASSERT_TRUE(found.contains(row["id"])) << "the image saved with an 8.5 MB prompt";
  const json& settled = found[row["id"]]->at("metadata");
  EXPECT_EQ(settled["prompt"].get_ref<const std::string&>().size(), prompt.size() + 9);
  EXPECT_EQ(settled["generation"]["storage"]["filePath"], row["filePath"]);
  for (const Case& c : planted) {
    ASSERT_TRUE(found.contains(c.id)) << c.id;
    const json& metadata = found[c.id]->at("metadata");
    EXPECT_EQ(metadata.value("prompt", "").size(), c.prompt) << c.id;
    const json none = json::array();
    const json& references = metadata.contains("generation") ? metadata["generation"]["referenceImages"] : none;
    ASSERT_EQ(references.size(), c.references) << c.id;
    if (c.references > 0) {
      EXPECT_EQ(references.back()["dataUrl"].get_ref<const std::string&>().size(), 786'454u) << c.id;
    }
  }
}

// A client with nearly all its descriptors taken: the listing answers every row it would answer with
// plenty (three descriptors are enough for any listing), or fails with the text of the folder it could
// not read; never a bare cause, and never rows that lack what it could not read.
TEST(PendingListing, AtTheDescriptorLimitItAnswersWholeOrWithTheFolderItCouldNotRead) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers open descriptors of their own";
#endif
  ThreeKindsEnv env;
  const std::string whole = env.answer();
  ASSERT_TRUE(whole.starts_with("rows ")) << whole;
  ASSERT_EQ(json::parse(whole.substr(5)).size(), 3u);
  const std::string cause = std::strerror(EMFILE);
  const std::string records = (env.pending() / ".records").string();
  const std::vector<std::string> expected = {
      "error 读取历史恢复记录目录失败 " + env.pending().string() + ": " + cause,
      "error 读取历史恢复记录目录失败 " + records + ": " + cause,
      "error 读取历史恢复记录目录失败 " + records + ": " + cause,
      whole,
      whole,
  };
  for (std::size_t free = 0; free < expected.size(); ++free) {
    EXPECT_EQ(answer_with_free_descriptors(static_cast<int>(free), [&] { return env.answer(); }), expected[free])
        << free << " descriptors free";
  }
}

// A folder of the pending history that the user may search or write but not read: the listing fails with
// that folder's text instead of answering rows that lack what it could not see (a record left out, a cached
// image said to be missing). Run as a plain user, as root reads any folder.
TEST(PendingListing, AFolderItMayNotReadFailsTheListingWithItsText) {
  const std::string denied = std::strerror(EACCES);
  struct Case {
    const char* folder;  // "" for the pending folder itself
    mode_t mode;
  };
  for (const Case c : {Case{".records", 0300}, Case{".records", 0100}, Case{"", 0300}, Case{".records", 0700}}) {
    SCOPED_TRACE(std::string(c.folder) + " " + std::to_string(c.mode));
    ThreeKindsEnv env;
    const std::string whole = env.answer();
    const fs::path folder = c.folder[0] == '\0' ? env.pending() : env.pending() / c.folder;
    fs::permissions(folder, static_cast<fs::perms>(c.mode));
    const std::string answer = answer_as_plain_user(env.dir.path(), [&] { return env.answer(); });
    if (answer.starts_with("child: ")) GTEST_SKIP() << answer;
    if (c.mode == 0700) {
      EXPECT_EQ(answer, whole);
    } else {
      EXPECT_EQ(answer, "error 读取历史恢复记录目录失败 " + folder.string() + ": " + denied);
    }
  }
}

// A listing whose reading breaks off (an I/O error of the disk) is a failure, never the end of the listing.
TEST(PendingListing, AReadErrorOfAListingFailsTheListing) {
  for (const char* folder : {".records", ""}) {
    SCOPED_TRACE(folder);
    ThreeKindsEnv env;
    const fs::path broken = folder[0] == '\0' ? env.pending() : env.pending() / folder;
    ScopedFileSteps steps([&](FileOp op, const fs::path& path) { return op == FileOp::Read && path == broken ? EIO : 0; });
    EXPECT_EQ(env.answer(), "error 读取历史恢复记录目录失败 " + broken.string() + ": " + std::strerror(EIO));
  }
}

// The same where the system's own read of the listing fails part-way: in a child, once the first entries
// of the folder were read, the kernel is made to refuse every further read of a folder with EIO (a seccomp
// filter, as a failing disk or a stale network handle answers). The listing fails with that folder's text
// instead of answering the rows it had seen.
TEST(PendingListing, AListingWhoseSystemReadFailsPartWayFailsTheListing) {
  for (const char* folder : {".records", ""}) {
    SCOPED_TRACE(folder);
    ThreeKindsEnv env;
    const fs::path broken = folder[0] == '\0' ? env.pending() : env.pending() / folder;
    const std::string answer = answer_in_child([] { return true; }, [&] {
      int reads = 0;
      bool refused = false;
      ScopedFileSteps steps([&](FileOp op, const fs::path& path) {
        if (op == FileOp::Read && path == broken && ++reads == 2) refused = refuse_calls({{__NR_getdents64, EIO}});
        return 0;
      });
      const std::string listed = env.answer();
      return refused ? listed : "child: no system call filter here";
    });
    if (answer.starts_with("child: ")) GTEST_SKIP() << answer;
    EXPECT_EQ(answer, "error 读取历史恢复记录目录失败 " + broken.string() + ": " + std::strerror(EIO));
  }
}

// A file of the listing that cannot be opened for want of descriptors (another thread took the last ones)
// fails the listing with the text of the folder being read: a row is never left out, nor shown without its
// history, for that.
TEST(PendingListing, AFileItCannotOpenForWantOfDescriptorsFailsTheListing) {
  ThreeKindsEnv env;
  const fs::path records = env.pending() / ".records";
  struct Case {
    const char* label;
    fs::path file;
    fs::path folder;  // named in the failure
  };
  const std::vector<Case> cases = {
      {"a record", pending_record_path(env.folders, env.pending() / "a-1-1.png"), records},
      {"a cached image's sidecar", history_sidecar_path(env.pending() / "legacy.png"), env.pending()},
      {"a location record", location_record_path(env.folders, env.chosen / "x.png"), env.pending() / ".locations"},
      {"a location's sidecar", history_sidecar_path(env.chosen / "x.png"), env.pending() / ".locations"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedFileSteps steps([&](FileOp op, const fs::path& path) { return op == FileOp::Open && path == c.file ? EMFILE : 0; });
    EXPECT_EQ(env.answer(), "error 读取历史恢复记录目录失败 " + c.folder.string() + ": " + std::strerror(EMFILE));
  }
}

TEST(PendingListing, TheSaveLockIsFreeOnceTheFilesAreRead) {
  ListingEnv env;
  for (int i = 0; i < 3; ++i) {
    const fs::path cached = env.pending() / ("r-" + std::to_string(i) + ".png");
    write_bytes(cached, png_bytes());
    env.record(cached, {{"id", "r" + std::to_string(i)}, {"pendingSave", true}});
  }
  // While the rows are built, another thread asks for the lock; it must get it before the listing ends.
  std::atomic<bool> building{false};
  std::atomic<bool> taken_while_building{false};
  std::atomic<bool> taken{false};
  std::thread probe;
  set_pending_listing_unlocked_hook([&] {
    building = true;
    probe = std::thread([&] {
      auto lock = lock_history_save();
      taken_while_building = building.load();
      taken = true;
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!taken && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    building = false;
  });
  const auto rows = list_pending_history_body(env.folders);
  set_pending_listing_unlocked_hook({});
  ASSERT_TRUE(probe.joinable()) << "the listing never reached the step after its reads";
  probe.join();
  ASSERT_TRUE(rows.has_value()) << rows.error();
  EXPECT_EQ(rows->size(), 3u);
  EXPECT_TRUE(taken_while_building) << "the listing held the history save lock while it built the rows";
}

TEST(PendingListing, PendingRowsComeFirstAndTheFirstOfEachIdStays) {
  AssetScope scope;
  const json rows = json::parse(R"([
    {"id":"r1","pendingSave":false},
    {"id":"dup","pendingSave":"true"},
    {"id":"r2","pendingSave":true},
    {"pendingSave":false,"n":1},
    {"id":7,"pendingSave":false,"n":2},
    {"id":"dup","pendingSave":true,"legacyCache":true},
    {"id":"r3"},
    {"id":"dup","pendingSave":true,"recoveredLocation":true}
  ])");
  const json out = finish_pending_listing(rows, scope);
  ASSERT_EQ(out.size(), 5u) << out.dump();
  EXPECT_EQ(out[0]["id"], "r2");
  EXPECT_EQ(out[1]["id"], "dup");
  EXPECT_EQ(out[1]["legacyCache"], true) << "the pending one, from the earlier group";
  EXPECT_EQ(out[2]["id"], "r1");
  EXPECT_EQ(out[3]["n"], 1) << "rows without a text id count as one id";
  EXPECT_EQ(out[4]["id"], "r3");

  json many = json::array();
  for (int i = 0; i < 25; ++i) many.push_back({{"id", std::to_string(i)}, {"pendingSave", i % 3 == 0}});
  const json sorted = finish_pending_listing(many, scope);
  std::vector<int> order;
  for (const auto& row : sorted) order.push_back(std::stoi(row["id"].get<std::string>()));
  EXPECT_EQ(order, (std::vector<int>{0, 3, 6, 9, 12, 15, 18, 21, 24, 1, 2, 4, 5, 7, 8, 10, 11, 13, 14, 16, 17, 19,
                                     20, 22, 23}));
}

TEST(PendingListing, ALongListingSharedAmongThreadsKeepsEveryRecord) {
  ListingEnv env;
  // Above 512 records a thread, and a count that four, three or two threads leave a remainder of.
  constexpr int kRecords = 2'051;
  std::set<std::string> written;
  for (int i = 0; i < kRecords; ++i) {
    const std::string id = "r" + std::to_string(i);
    env.record(env.project / (id + ".png"), {{"id", id}, {"pendingSave", i % 2 == 0}});
    written.insert(id);
  }
  const auto rows = list_pending_history_body(env.folders);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  std::set<std::string> listed;
  for (const auto& row : *rows) {
    listed.insert(row.value("id", ""));
    EXPECT_EQ(row["missingFile"], true);
  }
  EXPECT_EQ(rows->size(), written.size());
  EXPECT_EQ(listed, written);
}

// Enough cached images for the check of their records to be shared among threads: each image with a
// record is that record's row only, each without one a legacy row.
TEST(PendingListing, ALongListingOfCachedImagesTellsThoseWithARecordFromThoseWithout) {
  ListingEnv env;
  constexpr int kImages = 1'537;
  for (int i = 0; i < kImages; ++i) {
    const fs::path image = env.pending() / ("c-" + std::to_string(i) + ".png");
    write_bytes(image, "x");
    if (i % 3 != 0) env.record(image, {{"id", "r" + std::to_string(i)}, {"pendingSave", true}});
  }
  const auto rows = list_pending_history_body(env.folders);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  std::vector<int> seen(kImages, 0);
  std::vector<std::string> wrong;
  for (const auto& row : *rows) {
    const std::string name = fs::path(row["filePath"].get<std::string>()).filename().string();
    const int i = std::stoi(name.substr(2));
    ++seen[i];
    const bool legacy = row.value("legacyCache", false);
    if (legacy != (i % 3 == 0) || (!legacy && row["id"] != "r" + std::to_string(i))) wrong.push_back(row.dump());
  }
  EXPECT_EQ(wrong, std::vector<std::string>{});
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kImages) << "every image listed once";
}

TEST(PendingListing, TheCommandAllowsOnlyExistingMediaFilesItLists) {
  ListingEnv env;
  const fs::path cached = env.pending() / "a.png";
  write_bytes(cached, png_bytes());
  env.record(cached, {{"id", "a"}, {"pendingSave", true}});
  env.record(env.project / "gone.png", {{"id", "gone"}});
  const fs::path secret = env.dir.path() / "secret.txt";
  write_bytes(secret, "not media");
  env.record(secret, {{"id", "secret"}});
  AssetScope scope;
  const auto rows = list_pending_history(env.folders, scope);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  EXPECT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0]["id"], "a");
  EXPECT_TRUE(scope.allows(cached));
  EXPECT_FALSE(scope.allows(env.project / "gone.png"));
  EXPECT_FALSE(scope.allows(secret)) << "a record's file enters the scope only when it is an image or video";
  // Listed again, as the history page does on every visit: the scope holds each file once.
  const std::vector<std::string> once{fs::canonical(cached).string()};
  ASSERT_EQ(scope.patterns(), once);
  for (int again = 0; again < 3; ++again) ASSERT_TRUE(list_pending_history(env.folders, scope).has_value());
  EXPECT_EQ(scope.patterns(), once);
}

}  // namespace
}  // namespace calvisk
