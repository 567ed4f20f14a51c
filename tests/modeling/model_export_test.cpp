// Model export sessions on real files: the start's dialog and names, chunk decoding and limits, the
// finish's check and move, the session limit and idle expiry, and a chunk write that fails part-way.
#include "modeling/model_export.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>

#include "core/base64.hpp"
#include "modeling/save_choice.hpp"
#include "modeling_fixture.hpp"

namespace calvisk {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using test::read_bytes;
using test::write_bytes;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Encodes the value as four bytes, least significant first: byte i holds bits 8i to 8i+7, so
// le32(2) gives the bytes 02 00 00 00.
std::string le32(std::uint32_t value) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(value >> (8 * i));
  return out;
}

// Builds a GLB-shaped buffer of exactly size bytes: the magic "glTF", version 2 and a length field
// equal to size form a 12-byte header, and 'g' bytes pad the rest. Because the length field
// matches the buffer, finish accepts it; cutting the buffer short, as the finish test does with 39
// of 40 bytes, makes the declared length disagree.
std::string glb_bytes(std::size_t size) {
  std::string bytes = "glTF" + le32(2) + le32(static_cast<std::uint32_t>(size));
  bytes.resize(size, 'g');
  return bytes;
}

// Lowers the export total to 1000 bytes so the total limit can be reached with small chunks, and
// injects a ManualClock so idle expiry is tested without waiting.
struct ExportFixture : test::ModelingFixture {
  // Called twice, once for the base fixture and once for the config, so both see the same limits.
  static ModelingLimits limits() {
    ModelingLimits l;
    l.export_total_limit = 1000;
    return l;
  }
  // Replaces the base fixture's state with one wired to this fixture's launcher, limits and clock;
  // chosen_dir is created here so every save answer points into an existing folder.
  ExportFixture() : ModelingFixture(limits()) {
    ModelingConfig config;
    config.launcher = &launcher;
    config.limits = limits();
    config.clock = &clock;
    state = std::make_unique<ModelingState>(std::move(config));
    fs::create_directories(chosen_dir);
  }

  // Fields in order: session id, format, suggested name, output folder (the project folder) and
  // project name "p".
  StartModelExportArgs args(std::string id, std::string format = "glb", std::string suggested = "model") {
    return StartModelExportArgs{std::move(id), std::move(format), std::move(suggested), project.string(), "p"};
  }
  // The answer is queued before the start runs because the start shows the save dialog and takes
  // the queued answer; std::nullopt acts as a dismissed dialog.
  std::expected<ordered_json, std::string> start(const StartModelExportArgs& a, std::optional<fs::path> chosen) {
    dialogs.answer_save(std::move(chosen));
    return test::start_model_export(state->exports, dialogs, folders, a);
  }
  // A session that saves to chosen_dir/<name>.
  void open(const std::string& id, const std::string& name, const std::string& format = "glb") {
    // Saves into chosen_dir/<name>; name is the chosen file, while the suggested name stays
    // "model", so the temporary is named after "model.<format>".
    auto started = start(args(id, format), chosen_dir / name);
    ASSERT_TRUE(started.has_value()) << started.error();
  }
  // Takes raw bytes and base64-encodes them, so tests reason in plain byte counts; strict decoding
  // is exercised by calling the impl directly.
  std::expected<ordered_json, std::string> append(const std::string& id, const std::string& bytes) {
    return append_model_export_chunk_impl(state->exports, id, base64_encode(bytes));
  }
  std::expected<ordered_json, std::string> finish(const std::string& id) { return finish_model_export(state->exports, id); }
  // Lists the ".part" temporaries in chosen_dir; their count tells how many sessions still hold a
  // file.
  std::vector<std::string> parts() const {
    std::vector<std::string> out;
    for (const auto& name : test::names_in(chosen_dir)) {
      if (name.ends_with(".part")) out.push_back(name);
    }
    return out;
  }
  // The temporary a session writes: "<prefix>.calvisk-tmp-<random>.part"; empty when there is none.
  fs::path part_of(const std::string& prefix) const {
    // For example prefix ".model.glb.s" matches ".model.glb.s.calvisk-tmp-<random>.part"; the
    // first match in parts() is returned.
    const std::string head = prefix + ".calvisk-tmp-";
    for (const auto& name : parts()) {
      if (name.starts_with(head)) return chosen_dir / name;
    }
    return {};
  }

  // Advanced by hand in the expiry test; the state reads it to measure how long each session has
  // been idle.
  ManualClock clock;
  fs::path chosen_dir = home.root() / "chosen";
};

// Every command applies one id rule: empty, 101 characters, a dot, a space, non-ASCII and a
// leading space are refused with the same text, while exactly 100 characters and ASCII letters,
// digits, '-' and '_' pass.
TEST(ModelExport, SessionIdentifiersFollowOneRuleEverywhere) {
  ExportFixture f;
  const std::string invalid = "录像会话标识无效";
  for (const std::string& id : std::vector<std::string>{"", std::string(101, 'a'), "a.b", "a b", "会话", " a"}) {
    EXPECT_EQ(f.start(f.args(id), f.chosen_dir / "m.glb"), std::unexpected(invalid)) << id;
    EXPECT_EQ(f.append(id, "x"), std::unexpected(invalid)) << id;
    EXPECT_EQ(f.finish(id), std::unexpected(invalid)) << id;
    EXPECT_EQ(cancel_model_export(f.state->exports, id), std::unexpected(invalid)) << id;
  }
  EXPECT_TRUE(f.start(f.args(std::string(100, 'a')), f.chosen_dir / "m.glb").has_value());
  EXPECT_TRUE(f.start(f.args("A-z_09"), f.chosen_dir / "n.glb").has_value());
}

// Each case checks the name offered in the dialog and how the chosen path becomes the target. The
// format is trimmed and lower-cased, a suggestion already ending in the extension in any case is
// kept, a blank or dot-only one becomes a timestamped default, '/' and ':' become '-', and a
// chosen name whose extension differs gets the format's extension instead, so "scene.txt" becomes
// "scene.stl" and "b" becomes "b.glb".
TEST(ModelExport, TheStartOffersACleanNameAndMakesTheChoiceATarget) {
  ExportFixture f;
  struct Case {
    std::string format;
    std::string suggested;
    std::string offered;  // "*" stands for the local date and time
    fs::path chosen;
    std::string target;
  };
  const Case cases[] = {
      {" GLB ", "model.GLB", "model.GLB", "a.glb", "a.glb"},
      {"glb", "model", "model.glb", "b", "b.glb"},
      {"glb", "   ", "模型-*.glb", "c.glb", "c.glb"},
      {"glb", "...", "模型-*.glb", "d.GLB", "d.GLB"},
      {"stl", "a/b:c", "a-b-c.stl", "scene.txt", "scene.stl"},
      {"stl", "x", "x.stl", "SCENE.STL", "SCENE.STL"},
      {"orvane", "工程_2024", "工程_2024.orvane", "p.orvane", "p.orvane"},
      {"xlsx", "报价.XLSX", "报价.XLSX", "q", "q.xlsx"},
      {"OBJ", "m.glb", "m.glb.obj", "m.obj", "m.obj"},
  };
  // Each case gets its own id s0, s1, ... and is cancelled at the end, so the four-session limit
  // is never reached.
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "s" + std::to_string(n++);
    auto started = f.start(f.args(id, c.format, c.suggested), f.chosen_dir / c.chosen);
    ASSERT_TRUE(started.has_value()) << c.suggested << ": " << started.error();
    const SaveDialogRequest offered = f.dialogs.saves().back();
    if (c.offered.find('*') == std::string::npos) {
      EXPECT_EQ(offered.default_name, c.offered);
    } else {
      EXPECT_TRUE(offered.default_name.starts_with("模型-") && offered.default_name.ends_with(".glb"))
          << offered.default_name;
      // The timestamp differs from run to run, so only the length is compared with a sample name
      // of the same shape.
      EXPECT_EQ(offered.default_name.size(), std::string("模型-20260101-120000.glb").size());
    }
    EXPECT_EQ(offered.start_folder, f.project);
    // The reported path is compared with the canonical folder, so a home root reached through a
    // symbolic link still matches.
    const fs::path target = fs::canonical(f.chosen_dir) / c.target;
    EXPECT_EQ(started->dump(), (ordered_json{{"cancelled", false},
                                             {"sessionId", id},
                                             {"fileName", c.target},
                                             {"filePath", target.string()}})
                                   .dump());
    // The temporary file carries the offered name, not the chosen one, and the session's id.
    EXPECT_FALSE(f.part_of("." + offered.default_name + "." + id).empty()) << testing::PrintToString(f.parts());
    ASSERT_TRUE(cancel_model_export(f.state->exports, id).has_value());
  }
  // The first start was for GLB, so its dialog carries exactly one filter with the single
  // extension "glb".
  const auto filter = f.dialogs.saves().front().filters;
  ASSERT_EQ(filter.size(), 1u);
  EXPECT_EQ(filter[0].name, "GLB 3D模型");
  EXPECT_EQ(filter[0].extensions, std::vector<std::string>{"glb"});
  // A format outside the supported set is refused with its own text.
  EXPECT_EQ(f.start(f.args("z", "gltf"), f.chosen_dir / "z.glb"), std::unexpected(std::string("不支持的模型导出格式")));
}

// An output folder that is a file, missing, blank or absent is replaced by a default folder named
// after the project, with '/' in the name turned into '-', which is created for the dialog.
TEST(ModelExport, AnOutputFolderThatIsNoFolderMeansTheDefaultOne) {
  ExportFixture f;
  write_bytes(f.home.root() / "a-file", "x");
  for (const std::optional<std::string>& dir :
       {std::optional<std::string>((f.home.root() / "a-file").string()),
        std::optional<std::string>((f.home.root() / "missing").string()), std::optional<std::string>("  "),
        std::optional<std::string>()}) {
    StartModelExportArgs a = f.args("s", "glb");
    a.output_dir = dir;
    a.project_name = "家/装";
    auto started = f.start(a, std::nullopt);
    EXPECT_EQ(started, ordered_json({{"cancelled", true}}));
    const fs::path folder = *f.dialogs.saves().back().start_folder;
    EXPECT_TRUE(folder.string().ends_with("/家-装")) << folder;
    EXPECT_TRUE(fs::is_directory(folder));
  }
  // The missing folder given as the output folder is not created; only the default one is.
  EXPECT_FALSE(fs::exists(f.home.root() / "missing"));
  // Dismissing registers nothing.
  EXPECT_EQ(f.finish("s"), std::unexpected(std::string(kExportSessionUnknown)));
}

// When the chosen name has to be changed (scene.txt into scene.stl) and the changed name already
// exists, the start refuses and leaves no temporary; choosing that existing name directly is
// accepted and replaced at finish.
TEST(ModelExport, AChangedNameThatIsTakenIsRefusedRatherThanReplaced) {
  ExportFixture f;
  write_bytes(f.chosen_dir / "scene.stl", "someone's model");
  EXPECT_EQ(f.start(f.args("s", "stl"), f.chosen_dir / "scene.txt"), std::unexpected(std::string(kRenamedTargetExists)));
  EXPECT_TRUE(f.parts().empty());
  EXPECT_TRUE(f.start(f.args("s", "stl"), f.chosen_dir / "scene.stl").has_value());
}

// The fifth start still shows its dialog (five saves) before being refused, and it leaves no
// temporary; cancelling one session frees a slot and removes its file.
TEST(ModelExport, AtMostFourRunAtOnceAndTheFifthIsToldAfterItsDialog) {
  ExportFixture f;
  for (int i = 0; i < 4; ++i) f.open("s" + std::to_string(i), "m" + std::to_string(i) + ".glb");
  EXPECT_EQ(f.start(f.args("s4"), f.chosen_dir / "m4.glb"), std::unexpected(std::string("同时进行的模型导出任务过多")));
  EXPECT_EQ(f.dialogs.saves().size(), 5u);
  EXPECT_EQ(f.parts().size(), 4u);
  ASSERT_TRUE(cancel_model_export(f.state->exports, "s0").has_value());
  EXPECT_EQ(f.parts().size(), 3u);
  EXPECT_TRUE(f.start(f.args("s4"), f.chosen_dir / "m4.glb").has_value());
}

// The refused chunks show, in turn, an embedded newline, missing padding, incomplete padding, a
// space, a character outside the standard alphabet and nonzero leftover bits before the padding.
TEST(ModelExport, ChunksAreDecodedStrictlyAndCountedAgainstTheirLimits) {
  ExportFixture f;
  f.open("s", "m.glb");
  // Bad base64 is refused before the session is even looked up.
  for (const std::string bad : {"Zm9v\nYmFy", "Zm9vYg", "Zm9vYg=", "Zm9v YmFy", "Zm9_", "Zm9vYh=="}) {
    auto refused = append_model_export_chunk_impl(f.state->exports, "unknown", bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("模型导出分块解码失败: ")) << bad << " " << refused.error();
  }
  // Decoding succeeds here, so the refusal comes from the unknown session.
  EXPECT_EQ(f.append("unknown", "x"), std::unexpected(std::string(kExportSessionUnknown)));
  // bytesWritten is the session's running total, not the chunk's size, so an empty chunk reports
  // 0.
  EXPECT_EQ(f.append("s", ""), ordered_json({{"bytesWritten", 0}}));
  EXPECT_EQ(f.append("s", std::string(600, 'a')), ordered_json({{"bytesWritten", 600}}));
  // The injected total of 1000 bytes: reached exactly is fine, beyond it nothing is written.
  EXPECT_EQ(f.append("s", std::string(401, 'b')), std::unexpected(std::string("模型文件超过1GB安全上限")));
  EXPECT_EQ(f.append("s", std::string(400, 'b')), ordered_json({{"bytesWritten", 1000}}));
  EXPECT_EQ(f.append("s", "c"), std::unexpected(std::string("模型文件超过1GB安全上限")));
  // The file holds only the accepted 1000 bytes; the refused chunks left no trace.
  EXPECT_EQ(fs::file_size(f.part_of(".model.glb.s")), 1000u);
}

// Uses a bare table and default limits, since the fixture's 1000-byte total would refuse a chunk
// of this size first.
TEST(ModelExport, AChunkMayHoldEightMebibytes) {
  test::ModelingFixture plain;
  ModelExportTable table;
  FakeDialogs dialogs;
  fs::create_directories(plain.project);
  dialogs.answer_save(plain.project / "m.glb");
  ASSERT_TRUE(test::start_model_export(table, dialogs, plain.folders, {"s", "glb", "m", plain.project.string(), "p"}));
  // One byte over the chunk limit is refused, while exactly the limit is accepted and reported as
  // the total.
  EXPECT_EQ(append_model_export_chunk_impl(table, "s", base64_encode(std::string(kExportChunkLimit + 1, 'x'))),
            std::unexpected(std::string("单个模型导出分块超过8MB上限")));
  EXPECT_EQ(append_model_export_chunk_impl(table, "s", base64_encode(std::string(kExportChunkLimit, 'x'))),
            ordered_json({{"bytesWritten", kExportChunkLimit}}));
}

TEST(ModelExport, TheFinishChecksTheFileAndOnlyThenMovesItOntoTheChoice) {
  ExportFixture f;
  f.open("empty", "e.glb");
  // A finish that fails on an empty file still ends the session, so a second finish finds it
  // unknown.
  EXPECT_EQ(f.finish("empty"), std::unexpected(std::string("模型导出没有产生有效数据")));
  EXPECT_EQ(f.finish("empty"), std::unexpected(std::string(kExportSessionUnknown)));

  f.open("bad", "b.glb");
  // The header declares 40 bytes but only 39 arrive, so the length check fails and no target is
  // created.
  ASSERT_TRUE(f.append("bad", glb_bytes(40).substr(0, 39)).has_value());
  EXPECT_EQ(f.finish("bad"), std::unexpected(std::string("生成的GLB文件头、版本或长度无效")));
  EXPECT_FALSE(fs::exists(f.chosen_dir / "b.glb"));

  // An existing file with the chosen name is replaced only once the finish has checked the new
  // content.
  write_bytes(f.chosen_dir / "g.glb", "the old model");
  f.open("good", "g.glb");
  const std::string model = glb_bytes(300);
  // Sent as three 100-byte chunks.
  for (std::size_t at = 0; at < model.size(); at += 100) ASSERT_TRUE(f.append("good", model.substr(at, 100)));
  auto finished = f.finish("good");
  ASSERT_TRUE(finished.has_value()) << finished.error();
  EXPECT_EQ(finished->dump(), (ordered_json{{"fileName", "g.glb"},
                                            {"filePath", (fs::canonical(f.chosen_dir) / "g.glb").string()},
                                            {"size", 300},
                                            {"format", "glb"}})
                                  .dump());
  EXPECT_EQ(read_bytes(f.chosen_dir / "g.glb"), model);
  EXPECT_TRUE(f.parts().empty());
  // After a finish the session is gone, and cancelling an id that is no longer known still
  // succeeds.
  EXPECT_EQ(f.finish("good"), std::unexpected(std::string(kExportSessionUnknown)));
  EXPECT_TRUE(cancel_model_export(f.state->exports, "good").has_value());
}

// Sessions idle for 30 minutes are dropped with their temporaries when the next start runs: at 30
// minutes s1 to s3 have been idle for 30, s0 only for 1, so n1 gets a slot.
TEST(ModelExport, AnExportNobodyTouchesForHalfAnHourExpires) {
  ExportFixture f;
  for (int i = 0; i < 4; ++i) f.open("s" + std::to_string(i), "m" + std::to_string(i) + ".glb");
  f.clock.advance(29min);
  ASSERT_TRUE(f.append("s0", "keeps it alive").has_value());
  f.clock.advance(1min);
  // s1..s3 have been idle for 30 minutes: gone with their files, so new exports can start.
  f.open("n1", "n1.glb");
  EXPECT_EQ(f.append("s1", "x"), std::unexpected(std::string(kExportSessionUnknown)));
  EXPECT_EQ(f.parts().size(), 2u);
  EXPECT_FALSE(f.part_of(".model.glb.n1").empty());
  EXPECT_FALSE(f.part_of(".model.glb.s0").empty());
  // "keeps it alive" is 14 bytes, plus "!" gives a total of 15.
  EXPECT_EQ(f.append("s0", "!"), ordered_json({{"bytesWritten", 15}}));
}

// Holds the file-size limit of this process while it lives; a write beyond it fails with EFBIG.
class FileSizeLimit {
 public:
  // Saves the current limits, ignores SIGXFSZ so that exceeding the limit makes the write fail
  // with EFBIG instead of ending the process, and lowers only the soft limit.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Restores the limit and the earlier SIGXFSZ handler once the scope ends.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t old_handler_;
};

// With 100 bytes written and a 150-byte limit, the next 100-byte chunk can only partly land; the
// session must cut the file back to the 100 bytes it counted, so a retry of the whole chunk
// produces an intact file.
TEST(ModelExport, AChunkThatFailsPartWayLeavesTheFileAtItsCountedSize) {
  ExportFixture f;
  f.open("s", "m.glb");
  const std::string model = glb_bytes(300);
  ASSERT_TRUE(f.append("s", model.substr(0, 100)).has_value());
  {
    // The disk fills up in the middle of the next chunk.
    const FileSizeLimit full(150);
    auto failed = f.append("s", model.substr(100, 100));
    ASSERT_FALSE(failed.has_value());
    // The error text ends with the system's message for EFBIG.
    EXPECT_EQ(failed.error(), std::string("写入模型导出分块失败: ") + std::strerror(EFBIG));
  }
  EXPECT_EQ(fs::file_size(f.part_of(".model.glb.s")), 100u);
  // The page retries the chunk once there is room again; the file is whole and passes.
  ASSERT_EQ(f.append("s", model.substr(100, 100)), ordered_json({{"bytesWritten", 200}}));
  ASSERT_EQ(f.append("s", model.substr(200)), ordered_json({{"bytesWritten", 300}}));
  ASSERT_TRUE(f.finish("s").has_value());
  EXPECT_EQ(read_bytes(f.chosen_dir / "m.glb"), model);
}

// After break_for_test all four commands return the same unavailable-state text, including a start
// for a new id.
TEST(ModelExport, ABrokenTableIsReportedByEveryCommand) {
  ExportFixture f;
  f.open("s", "m.glb");
  f.state->exports.break_for_test();
  const std::string broken = "模型导出会话状态不可用";
  EXPECT_EQ(f.start(f.args("t"), f.chosen_dir / "t.glb"), std::unexpected(broken));
  EXPECT_EQ(f.append("s", "x"), std::unexpected(broken));
  EXPECT_EQ(f.finish("s"), std::unexpected(broken));
  EXPECT_EQ(cancel_model_export(f.state->exports, "s"), std::unexpected(broken));
}

}  // namespace
}  // namespace calvisk
