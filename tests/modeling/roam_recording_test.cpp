// Walkthrough recordings on real files: the start's names and types, chunks and their limit, the
// finish's move (never over another file), its history sidecar and row, and the session rules.
#include "modeling/roam_recording.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/base64.hpp"
#include "history/history_sidecar.hpp"
#include "modeling_fixture.hpp"

namespace calvisk {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using test::read_bytes;
using test::write_bytes;
namespace fs = std::filesystem;

// Each test builds its own fixture, so the recording table in `state` always starts empty.
struct RecordingFixture : test::ModelingFixture {
  RoamRecordingTable& table() { return state->recordings; }
  std::expected<ordered_json, std::string> start(std::string id, std::string name = "tour",
                                                 std::string mime = "video/webm") {
    // Every session is saved under the project name "p" with the fixture's project folder as its
    // output folder.
    return start_roam_recording(table(), folders, {std::move(id), std::move(name), std::move(mime), "p", project.string()});
  }
  std::expected<ordered_json, std::string> append(const std::string& id, const std::string& bytes) {
    // Tests pass raw bytes, and this encodes them to base64, which is the form the append command
    // accepts.
    return append_roam_recording_chunk(table(), id, base64_encode(bytes));
  }
  std::expected<ordered_json, std::string> finish(const std::string& id, const json& metadata = json::object()) {
    // The default is an empty object, so a finish without metadata stores only the fields the
    // recording adds itself.
    return finish_roam_recording(table(), id, metadata);
  }
  // Whether the session's temporary ".<id>.calvisk-tmp-<random>.part" is in the project folder.
  bool has_part(const std::string& id) const {
    // The random part of the temporary's name is unknown, so only its fixed head and ".part"
    // suffix are matched.
    const std::string head = "." + id + ".calvisk-tmp-";
    for (const auto& name : test::names_in(project)) {
      if (name.starts_with(head) && name.ends_with(".part")) return true;
    }
    return false;
  }
};

TEST(RoamRecording, TheStartNamesTheFileAndItsType) {
  RecordingFixture f;
  struct Case {
    std::string name;
    std::string mime;
    std::string file;
    std::string stored_mime;
  };
  // The cases show these rules: an existing extension is kept, a mime is lowercased, a non-video
  // mime becomes "video/webm" and ".webm" is appended, an empty mime means webm, "/" and ":"
  // become "-", and codec parameters are kept.
  const Case cases[] = {
      {"clip.WEBM", "video/mp4", "clip.WEBM", "video/mp4"},
      {"clip", "VIDEO/webm", "clip.webm", "video/webm"},
      {"clip.mp4", "audio/ogg", "clip.mp4.webm", "video/webm"},
      {"漫游录像-2026-01-01T10-00-00-000Z.webm", "", "漫游录像-2026-01-01T10-00-00-000Z.webm", "video/webm"},
      {"a/b:c", "video/webm;codecs=vp9", "a-b-c.webm", "video/webm;codecs=vp9"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // All cases share one fixture, so each case needs its own session id.
    const std::string id = "r" + std::to_string(n++);
    EXPECT_EQ(f.start(id, c.name, c.mime), ordered_json({{"sessionId", id}}));
    EXPECT_TRUE(f.has_part(id));
    // One chunk is written because a finish with no data is an error.
    ASSERT_TRUE(f.append(id, "webm-bytes").has_value());
    auto row = f.finish(id);
    ASSERT_TRUE(row.has_value()) << row.error();
    EXPECT_EQ((*row)["file_name"], c.file);
    EXPECT_EQ((*row)["mime"], c.stored_mime);
  }
}

TEST(RoamRecording, AFinishedRecordingIsListedWithItsSidecar) {
  RecordingFixture f;
  ASSERT_TRUE(f.start("r1").has_value());
  // bytesWritten is the running total of the session, so appending "first " (6 bytes) and then
  // "second" gives 6 and 12, and an empty chunk gives 0.
  EXPECT_EQ(f.append("r1", ""), ordered_json({{"bytesWritten", 0}}));
  EXPECT_EQ(f.append("r1", "first "), ordered_json({{"bytesWritten", 6}}));
  EXPECT_EQ(f.append("r1", "second"), ordered_json({{"bytesWritten", 12}}));
  const json metadata{{"mode", "render"}, {"fps", 30}, {"routePoints", 4}, {"projectName", "p"}};
  auto row = f.finish("r1", metadata);
  ASSERT_TRUE(row.has_value()) << row.error();

  const fs::path file = f.project / "tour.webm";
  EXPECT_EQ(read_bytes(file), "first second");
  std::vector<std::string> keys;
  for (const auto& [key, value] : row->items()) keys.push_back(key);
  // The row's keys come back in this fixed order.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "file_name", "file_path", "mime", "size", "modified_ms",
                                            "created_at", "metadata"}));
  EXPECT_EQ((*row)["id"], file.string());
  EXPECT_EQ((*row)["file_path"], file.string());
  EXPECT_EQ((*row)["name"], "tour.webm");
  EXPECT_EQ((*row)["size"], 12);
  const auto modified = (*row)["modified_ms"].get<std::uint64_t>();
  // The lower bound rules out a value given in seconds; created_at is that same number written as
  // a string.
  EXPECT_GT(modified, 1'600'000'000'000u);
  EXPECT_EQ((*row)["created_at"], std::to_string(modified));
  // The page's render mode gives way to the recording's own.
  const json stored{{"mode", "漫游录像"}, {"source", "roam-video-capture"}, {"fps", 30}, {"routePoints", 4},
                    {"projectName", "p"}};
  // mode is replaced and source is added, while every other key from the page is kept.
  EXPECT_EQ((*row)["metadata"], stored);
  auto sidecar = read_history_sidecar(file);
  ASSERT_TRUE(sidecar.has_value());
  json expected_sidecar = stored;
  expected_sidecar["imageFileName"] = "tour.webm";
  expected_sidecar["imageFilePath"] = file.string();
  EXPECT_EQ(*sidecar, expected_sidecar);
  // Only the recording and the sidecar's folder are left; no temporary part remains.
  EXPECT_EQ(test::names_in(f.project), (std::vector<std::string>{".history-metadata", "tour.webm"}));

  // Metadata that is not an object is dropped, leaving only the two fixed keys. Reusing "r2" in
  // every round shows that a finished session frees its id.
  for (const json& other : {json(nullptr), json::array({1}), json("x")}) {
    ASSERT_TRUE(f.start("r2").has_value());
    ASSERT_TRUE(f.append("r2", "x").has_value());
    auto plain = f.finish("r2", other);
    ASSERT_TRUE(plain.has_value()) << plain.error();
    EXPECT_EQ((*plain)["metadata"], (json{{"mode", "漫游录像"}, {"source", "roam-video-capture"}}));
  }
}

TEST(RoamRecording, AFinishNeverReplacesAnExistingFile) {
  RecordingFixture f;
  write_bytes(f.project / "tour.webm", "an earlier recording");
  write_bytes(f.project / "tour-1.webm", "another one");
  ASSERT_TRUE(f.start("r").has_value());
  ASSERT_TRUE(f.append("r", "new").has_value());
  auto row = f.finish("r");
  ASSERT_TRUE(row.has_value()) << row.error();
  // The first free "-N" suffix is taken: tour.webm and tour-1.webm exist, so the new file is
  // tour-2.webm.
  EXPECT_EQ((*row)["file_path"], (f.project / "tour-2.webm").string());
  EXPECT_EQ((*row)["name"], "tour-2.webm");
  EXPECT_EQ(read_bytes(f.project / "tour.webm"), "an earlier recording");
  EXPECT_EQ(read_bytes(f.project / "tour-1.webm"), "another one");
  EXPECT_EQ(read_bytes(f.project / "tour-2.webm"), "new");
  EXPECT_TRUE(read_history_sidecar(f.project / "tour-2.webm").has_value());
  // The sidecar belongs to the new file only; the user's earlier file gets none.
  EXPECT_FALSE(read_history_sidecar(f.project / "tour.webm").has_value());
}

// The project folder may hold files that merely look like temporaries (a browser's unfinished download
// among them): a recording saved beside them leaves them all as they are.
TEST(RoamRecording, TheUsersLookAlikeFilesSurviveARecording) {
  RecordingFixture f;
  // ".r.4194000.1.part" resembles the temporary of session "r", but it lacks the ".calvisk-tmp-"
  // head, so the finish must leave it alone.
  const std::vector<std::string> look_alikes = {".notes.2023.12.tmp", ".diary.4194000.7.tmp", "clip.2024.05.mp4.part",
                                                ".r.4194000.1.part"};
  for (const auto& name : look_alikes) write_bytes(f.project / name, "mine");
  ASSERT_TRUE(f.start("r").has_value());
  ASSERT_TRUE(f.append("r", "new").has_value());
  ASSERT_TRUE(f.finish("r").has_value());
  for (const auto& name : look_alikes) EXPECT_EQ(read_bytes(f.project / name), "mine") << name;
}

TEST(RoamRecording, SessionRules) {
  RecordingFixture f;
  // An id containing a space is rejected by cancel as well as by start.
  EXPECT_EQ(f.start("a b"), std::unexpected(std::string("录像会话标识无效")));
  EXPECT_EQ(cancel_roam_recording(f.table(), "a b"), std::unexpected(std::string("录像会话标识无效")));
  ASSERT_TRUE(f.start("r0").has_value());
  ASSERT_TRUE(f.append("r0", "keep").has_value());
  // A second start under a running identifier leaves the first untouched.
  EXPECT_EQ(f.start("r0", "other"), std::unexpected(std::string("录像会话已经存在")));
  // With r0 that makes eight open sessions, and the ninth is refused until one ends.
  for (int i = 1; i < 8; ++i) ASSERT_TRUE(f.start("r" + std::to_string(i)).has_value());
  EXPECT_EQ(f.start("r8"), std::unexpected(std::string("同时保存的录像数量已达到上限")));
  ASSERT_TRUE(cancel_roam_recording(f.table(), "r7").has_value());
  // A cancel removes only its own session's temporary.
  EXPECT_TRUE(f.has_part("r6"));
  EXPECT_FALSE(f.has_part("r7"));
  EXPECT_TRUE(f.start("r8").has_value());
  // Cancelling an unknown id succeeds.
  EXPECT_TRUE(cancel_roam_recording(f.table(), "never").has_value());
  // "keep" (4 bytes) plus "!" gives 5, so the refused duplicate start did not reset r0.
  EXPECT_EQ(f.append("r0", "!"), ordered_json({{"bytesWritten", 5}}));

  // Finish without data, then again.
  EXPECT_EQ(f.finish("r1"), std::unexpected(std::string("录像没有产生有效数据")));
  // A finish that fails for lack of data still ends the session and removes its temporary, so a
  // second finish finds no session.
  EXPECT_FALSE(f.has_part("r1"));
  EXPECT_EQ(f.finish("r1"), std::unexpected(std::string("录像会话不存在或已经结束")));
  // An empty chunk is answered before the table is looked at.
  EXPECT_EQ(append_roam_recording_chunk(f.table(), "never", ""), ordered_json({{"bytesWritten", 0}}));
  EXPECT_EQ(f.append("never", "x"), std::unexpected(std::string("录像会话不存在或已经结束")));
  auto bad = append_roam_recording_chunk(f.table(), "r0", "a\nb=");
  ASSERT_FALSE(bad.has_value());
  // Text that is not valid base64 is rejected, and the error gives the decoder's reason after this
  // prefix.
  EXPECT_TRUE(bad.error().starts_with("录像分块解码失败: ")) << bad.error();
}

TEST(RoamRecording, AChunkMayHoldSixteenMebibytes) {
  RecordingFixture f;
  ASSERT_TRUE(f.start("r").has_value());
  EXPECT_EQ(f.append("r", std::string(kRecordingChunkLimit + 1, 'v')),
            std::unexpected(std::string("单个录像分块超过 16MB 上限")));
  // Exactly the limit is accepted, and bytesWritten equal to the limit shows that the refused
  // larger chunk wrote nothing.
  EXPECT_EQ(f.append("r", std::string(kRecordingChunkLimit, 'v')), ordered_json({{"bytesWritten", kRecordingChunkLimit}}));
}

TEST(RoamRecording, ABrokenTableAndAFailingFolderAreReported) {
  RecordingFixture f;
  write_bytes(f.home.root() / "a-file", "x");
  // An output folder under a regular file cannot be created, and the error names the full
  // requested path.
  auto blocked = start_roam_recording(f.table(), f.folders, {"r", "t", "video/webm", "p", (f.home.root() / "a-file" / "sub").string()});
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().starts_with("创建录像保存目录失败 " + (f.home.root() / "a-file" / "sub").string() + ": "))
      << blocked.error();
  // Once the table is broken, all four commands report the same error, whatever their arguments.
  f.table().break_for_test();
  const std::string broken = "录像会话状态不可用";
  EXPECT_EQ(f.start("r"), std::unexpected(broken));
  EXPECT_EQ(f.append("r", "x"), std::unexpected(broken));
  EXPECT_EQ(f.finish("r"), std::unexpected(broken));
  EXPECT_EQ(cancel_roam_recording(f.table(), "r"), std::unexpected(broken));
}

}  // namespace
}  // namespace calvisk
