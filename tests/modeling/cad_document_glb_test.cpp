// Loading standard documents by project-relative reference, and GLB models: the save dialog's approval
// and the checked, atomic write.
#include <gtest/gtest.h>

#include <cstring>

#include "core/file_steps.hpp"
#include "modeling/cad_document.hpp"
#include "modeling/glb_export.hpp"
#include "modeling/save_choice.hpp"
#include "modeling_fixture.hpp"

namespace calvisk {
namespace {

using nlohmann::json;
using test::read_bytes;
using test::write_bytes;
using test::write_sparse;
namespace fs = std::filesystem;

// Every load names the fixture's project and the fixed "p"; only the reference varies.
LoadCadDocumentRequest document_request(const fs::path& project, std::string ref) {
  return LoadCadDocumentRequest{project.string(), "p", std::move(ref)};
}

TEST(CadDocument, ReferencesMustStayInsideTheModelingFolder) {
  test::ModelingFixture f;
  const fs::path root = f.modeling_root();
  write_bytes(root / "cache" / "abc" / "cad-document.json", R"({"walls":[1]})");
  write_bytes(f.project / "outside.json", R"({"secret":true})");
  // Links inside the cache folder that point back into the project, outside the modeling folder.
  fs::create_directory_symlink(f.project, root / "cache" / "up");
  fs::create_symlink(f.project / "outside.json", root / "cache" / "link.json");
  struct Case {
    std::string ref;
    std::string answer;  // empty: loads {"walls":[1]}
  };
  // Backslashes count as separators and "." parts are dropped. Any "..", a leading separator, a
  // drive prefix or an absolute path is refused before anything is resolved.
  const Case cases[] = {
      {"cache/abc/cad-document.json", ""},
      {"./cache/abc/cad-document.json", ""},
      {"cache\\abc\\cad-document.json", ""},
      {"cache/abc/./cad-document.json", ""},
      {"../outside.json", "CAD_DOCUMENT_REF_INVALID: 文档引用必须是项目内相对路径"},
      {"cache/../../outside.json", "CAD_DOCUMENT_REF_INVALID: 文档引用必须是项目内相对路径"},
      {"cache\\..\\..\\outside.json", "CAD_DOCUMENT_REF_INVALID: 文档引用必须是项目内相对路径"},
      {"\\x.json", "CAD_DOCUMENT_REF_INVALID: 文档引用必须是项目内相对路径"},
      {"C:x.json", "CAD_DOCUMENT_REF_INVALID: 文档引用必须是项目内相对路径"},
      {(f.project / "outside.json").string(), "CAD_DOCUMENT_REF_INVALID: 文档引用必须是项目内相对路径"},
      // Links that lead out of the folder are caught on the resolved path.
      {"cache/up/outside.json", "CAD_DOCUMENT_REF_OUTSIDE_PROJECT: 文档不在当前项目内"},
      {"cache/link.json", "CAD_DOCUMENT_REF_OUTSIDE_PROJECT: 文档不在当前项目内"},
  };
  for (const auto& c : cases) {
    auto loaded = load_cad_document(f.folders, document_request(f.project, c.ref));
    if (c.answer.empty()) {
      EXPECT_EQ(loaded, json({{"walls", {1}}})) << c.ref;
    } else {
      EXPECT_EQ(loaded, std::unexpected(c.answer)) << c.ref;
    }
  }
}

TEST(CadDocument, ALinkThatAppearsAfterTheCheckIsNotFollowedOut) {
  test::ModelingFixture f;
  const fs::path document = f.modeling_root() / "cache" / "doc.json";
  write_bytes(document, R"({"walls":[1]})");
  write_bytes(f.project / "outside.json", R"({"secret":true})");
  // Once the reference has been checked, and before the document is opened, it becomes a link out.
  set_file_step_hook([&](FileOp op, const fs::path& path) {
    // The hook runs on each file step; after the swap the document is a link, so the swap happens
    // once, between the check and the open.
    if (op == FileOp::Open && path.filename() == "doc.json" && !fs::is_symlink(document)) {
      fs::remove(document);
      fs::create_symlink(f.project / "outside.json", document);
    }
    return 0;
  });
  const auto loaded = load_cad_document(f.folders, document_request(f.project, "cache/doc.json"));
  // Clears the hook so later tests run without it.
  set_file_step_hook({});
  // The open fails on the link itself, with the system's ELOOP text, instead of reading the
  // outside file. The path shown is under the canonical modeling root.
  EXPECT_EQ(loaded, std::unexpected("读取CAD标准化文档失败 " + fs::canonical(f.modeling_root()).string() +
                                    "/cache/doc.json: Too many levels of symbolic links"));
}

TEST(CadDocument, MissingFilesAndBadContentHaveTheirTexts) {
  test::ModelingFixture f;
  const fs::path root = f.modeling_root();
  // Before the modeling folder exists, the reference is refused with the project folder's error.
  auto no_folder = load_cad_document(f.folders, document_request(f.project, "cache/x.json"));
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_TRUE(no_folder.error().starts_with("项目目录无效: ")) << no_folder.error();

  write_bytes(root / "cache" / "bad.json", "{not json");
  // A missing file fails when its path is resolved, before any read.
  auto missing = load_cad_document(f.folders, document_request(f.project, "cache/none.json"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("CAD文档路径无效: ")) << missing.error();
  auto bad = load_cad_document(f.folders, document_request(f.project, "cache/bad.json"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("CAD标准化文档JSON无效: ")) << bad.error();
  // A folder resolves but cannot be read as a document; the error names its canonical path.
  auto folder = load_cad_document(f.folders, document_request(f.project, "cache"));
  ASSERT_FALSE(folder.has_value());
  EXPECT_TRUE(folder.error().starts_with("读取CAD标准化文档失败 " + fs::canonical(root / "cache").string() + ": "))
      << folder.error();
}

TEST(CadDocument, TheSizeLimitIsCheckedOnDiskBeforeReading) {
  // 180 × 1024 × 1024 bytes, matching the 180MB in the message.
  EXPECT_EQ(kCadDocumentLimit, 188'743'680u);
  test::ModelingFixture f;
  const fs::path root = f.modeling_root();
  std::string text = R"({"walls":[]})";
  // Padded with trailing spaces to exactly 1000 bytes, which is still valid JSON.
  text.resize(1000, ' ');
  write_bytes(root / "cache" / "max.json", text);
  // The optional third argument lowers the limit: exactly 1000 bytes load, and with 999 they are
  // refused.
  EXPECT_EQ(load_cad_document(f.folders, document_request(f.project, "cache/max.json"), 1000),
            json({{"walls", json::array()}}));
  EXPECT_EQ(load_cad_document(f.folders, document_request(f.project, "cache/max.json"), 999),
            std::unexpected(std::string("CAD_DOCUMENT_TOO_LARGE: 标准化文档超过180MB")));
  // Refused by its size before a byte is read: a sparse file of the real limit plus one would read as
  // zeros, which no JSON reader takes.
  write_sparse(root / "cache" / "over.json", kCadDocumentLimit + 1);
  EXPECT_EQ(load_cad_document(f.folders, document_request(f.project, "cache/over.json")),
            std::unexpected(std::string("CAD_DOCUMENT_TOO_LARGE: 标准化文档超过180MB")));
}

// A buffer of `size` spaces with the glTF magic, a little-endian version at byte 4 and a declared
// length at byte 8. The length defaults to `size`, so glb(20) declares 20; `declared` lets a test
// make the two disagree.
std::vector<std::uint8_t> glb(std::size_t size, std::uint32_t version = 2, std::optional<std::uint32_t> declared = {}) {
  std::vector<std::uint8_t> bytes(size, 0x20);
  const std::uint32_t length = declared.value_or(static_cast<std::uint32_t>(size));
  std::memcpy(bytes.data(), "glTF", 4);
  for (int i = 0; i < 4; ++i) {
    bytes[4 + i] = static_cast<std::uint8_t>(version >> (8 * i));
    bytes[8 + i] = static_cast<std::uint8_t>(length >> (8 * i));
  }
  return bytes;
}

// Adds to the modeling fixture a save-dialog pick and a write with an adjustable size limit.
struct GlbFixture : test::ModelingFixture {
  // Picks `chosen` in the save dialog; the answer's path.
  std::string pick(const fs::path& chosen) {
    dialogs.answer_save(chosen);
    // The pick approves the answered path in glb_paths, which the write then requires.
    auto answer = test::pick_glb_export_path(dialogs, folders, state->glb_paths, project.string(), "p");
    EXPECT_TRUE(answer.has_value()) << answer.error();
    // An empty string on failure lets the test go on, with a target that will not be approved.
    return answer ? (*answer)["path"].get<std::string>() : std::string();
  }

  std::expected<nlohmann::ordered_json, std::string> write(std::string target, std::vector<std::uint8_t> bytes,
                                                          std::optional<json> stats = std::nullopt) {
    return write_glb_file(folders, state->glb_paths,
                          WriteGlbRequest{project.string(), "p", std::move(target), std::move(bytes), std::move(stats)},
                          max_bytes);
  }

  // Lowered by a test so the limit can be reached with a small buffer.
  std::uint64_t max_bytes = kGlbMaxBytes;
};

TEST(GlbExport, ThePickOffersTheExportsFolderAndForcesTheExtension) {
  GlbFixture f;
  const fs::path exports = f.modeling_root() / "exports";
  f.dialogs.answer_save(std::nullopt);
  // The default name is built from the project name, with the colon replaced by a dash.
  EXPECT_EQ(test::pick_glb_export_path(f.dialogs, f.folders, f.state->glb_paths, f.project.string(), "我的:项目"),
            nlohmann::ordered_json(nullptr));
  ASSERT_EQ(f.dialogs.saves().size(), 1u);
  const SaveDialogRequest offered = f.dialogs.saves()[0];
  EXPECT_EQ(offered.start_folder, exports);
  // The exports folder is created before the dialog is offered.
  EXPECT_TRUE(fs::is_directory(exports));
  EXPECT_TRUE(offered.default_name.starts_with("我的-项目-") && offered.default_name.ends_with(".glb"))
      << offered.default_name;
  // Fixed-width time stamp, so the length pins the format.
  EXPECT_EQ(offered.default_name.size(), std::string("我的-项目-20260101-120000.glb").size());
  ASSERT_EQ(offered.filters.size(), 1u);
  EXPECT_EQ(offered.filters[0].name, "GLB 3D模型");
  EXPECT_EQ(offered.filters[0].extensions, std::vector<std::string>{"glb"});

  const fs::path real = fs::canonical(exports);
  fs::create_directory_symlink(exports, f.home.root() / "via-link");
  struct Case {
    fs::path chosen;
    fs::path answered;
  };
  // .gltf and a missing extension become .glb, upper-case .GLB is kept as chosen, and a linked
  // folder is answered by its real path.
  const Case cases[] = {
      {exports / "model.gltf", real / "model.glb"},
      {exports / "model", real / "model.glb"},
      {exports / "MODEL.GLB", real / "MODEL.GLB"},
      {f.home.root() / "via-link" / "sub.glb", real / "sub.glb"},
  };
  for (const auto& c : cases) {
    f.dialogs.answer_save(c.chosen);
    auto answer = test::pick_glb_export_path(f.dialogs, f.folders, f.state->glb_paths, f.project.string(), "p");
    ASSERT_TRUE(answer.has_value()) << c.chosen << ": " << answer.error();
    EXPECT_EQ(answer->dump(), (nlohmann::ordered_json{{"path", c.answered.string()},
                                                      {"fileName", c.answered.filename().string()}})
                                  .dump());
    // The answered path is the one approved, so a later write must use it exactly.
    EXPECT_TRUE(*f.state->glb_paths.contains(c.answered));
  }
}

TEST(GlbExport, AChangedNameThatIsTakenIsRefusedRatherThanReplaced) {
  GlbFixture f;
  const fs::path exports = f.modeling_root() / "exports";
  fs::create_directories(exports);
  // Choosing scene.gltf would be renamed to scene.glb, which already exists. The dialog only asked
  // about the name typed, so the pick is refused.
  write_bytes(exports / "scene.glb", "the user's other model");
  f.dialogs.answer_save(exports / "scene.gltf");
  EXPECT_EQ(test::pick_glb_export_path(f.dialogs, f.folders, f.state->glb_paths, f.project.string(), "p"),
            std::unexpected(std::string(kRenamedTargetExists)));
  // Nothing is approved for the refused name.
  EXPECT_FALSE(*f.state->glb_paths.contains(fs::canonical(exports) / "scene.glb"));
  // Chosen under its own name, the dialog has asked about replacing it: that stands.
  f.dialogs.answer_save(exports / "scene.glb");
  EXPECT_TRUE(test::pick_glb_export_path(f.dialogs, f.folders, f.state->glb_paths, f.project.string(), "p").has_value());
}

TEST(GlbExport, AChoiceWithoutAUsableFolderOrNameIsRefused) {
  GlbFixture f;
  struct Case {
    fs::path chosen;
    std::string prefix;
  };
  const Case cases[] = {
      {"model.glb", "模型保存路径无效"},
      {f.home.root() / "no-such-folder" / "m.glb", "读取模型保存目录失败: "},
      {f.home.root() / "", "模型文件名无效"},
  };
  for (const auto& c : cases) {
    f.dialogs.answer_save(c.chosen);
    auto answer = test::pick_glb_export_path(f.dialogs, f.folders, f.state->glb_paths, f.project.string(), "p");
    ASSERT_FALSE(answer.has_value()) << c.chosen;
    EXPECT_TRUE(answer.error().starts_with(c.prefix)) << answer.error();
  }
}

TEST(GlbExport, TheWriteChecksSizeHeaderExtensionAndApprovalInThatOrder) {
  GlbFixture f;
  const std::string target = f.pick(f.modeling_root() / "exports" / "m.glb");
  struct Case {
    std::string target;
    std::vector<std::uint8_t> bytes;
    std::string answer;  // empty: written
  };
  // Only the first byte's case changes, so the magic is compared exactly.
  auto not_magic = glb(20);
  not_magic[0] = 'G';
  // 20 bytes is the smallest accepted here and 19 is refused by size. The first failing check
  // decides: "unapproved.txt" is refused for its header before its extension or approval is looked
  // at.
  const Case cases[] = {
      {target, glb(20), ""},
      {"  " + target + "\n", glb(64), ""},
      {target, std::vector<std::uint8_t>(19, 'g'), "GLB_SIZE_INVALID: GLB为空或超过400MB"},
      {target, {}, "GLB_SIZE_INVALID: GLB为空或超过400MB"},
      {"unapproved.txt", not_magic, "GLB_HEADER_INVALID: 文件不是有效的二进制glTF"},
      {target, glb(20, 1), "GLB_HEADER_INVALID: GLB版本或声明长度无效"},
      {target, glb(21, 2, 20), "GLB_HEADER_INVALID: GLB版本或声明长度无效"},
      {target, glb(20, 2, 21), "GLB_HEADER_INVALID: GLB版本或声明长度无效"},
      {f.modeling_root().string() + "/exports/m.txt", glb(20), "GLB_PATH_INVALID: 保存文件必须使用.glb扩展名"},
      // Approval compares the path as written, letter case included.
      {f.modeling_root().string() + "/exports/M.glb", glb(20), "GLB_PATH_NOT_APPROVED: 请重新选择模型保存路径"},
      {f.modeling_root().string() + "/exports/./m.glb", glb(20), "GLB_PATH_NOT_APPROVED: 请重新选择模型保存路径"},
  };
  for (const auto& c : cases) {
    auto written = f.write(c.target, c.bytes);
    if (c.answer.empty()) {
      ASSERT_TRUE(written.has_value()) << c.target << ": " << written.error();
      // What was written reads back byte for byte.
      EXPECT_EQ(read_bytes(target), std::string(c.bytes.begin(), c.bytes.end()));
    } else {
      EXPECT_EQ(written, std::unexpected(c.answer)) << c.target;
    }
  }
  // Nothing but the model itself is left in the folder.
  EXPECT_EQ(test::names_in(f.modeling_root() / "exports"), std::vector<std::string>{"m.glb"});
}

TEST(GlbExport, TheAnswerNamesThePathRelativeToTheModelingFolder) {
  GlbFixture f;
  const std::string inside = f.pick(f.modeling_root() / "exports" / "m.glb");
  fs::create_directories(f.home.root() / "elsewhere");
  const std::string outside = f.pick(f.home.root() / "elsewhere" / "far.glb");

  // The relative path is counted from the modeling folder.
  auto written = f.write(inside, glb(24), json{{"triangles", 12}});
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(written->dump(), (nlohmann::ordered_json{{"path", inside},
                                                     {"relativePath", "exports/m.glb"},
                                                     {"size", 24},
                                                     {"stats", {{"triangles", 12}}}})
                                 .dump());
  for (const std::optional<json>& none : {std::optional<json>(), std::optional<json>(json(nullptr))}) {
    auto far = f.write(outside, glb(20), none);
    ASSERT_TRUE(far.has_value()) << far.error();
    // A target outside the modeling folder is answered with its bare file name.
    EXPECT_EQ((*far)["relativePath"], "far.glb");
    // Absent and null stats both become an empty object.
    EXPECT_EQ((*far)["stats"], nlohmann::ordered_json::object());
  }
  auto listed = f.write(outside, glb(20), json::array({1, 2}));
  // Stats that are not an object are passed back unchanged.
  EXPECT_EQ((*listed)["stats"], nlohmann::ordered_json::array({1, 2}));
}

TEST(GlbExport, TheLargestModelIsWrittenAndOneByteMoreRefusedBeforeAnythingElse) {
  // 400 × 1024 × 1024 bytes, matching the 400MB in the message.
  EXPECT_EQ(kGlbMaxBytes, 419'430'400u);
  GlbFixture f;
  f.max_bytes = 1000;
  const std::string target = f.pick(f.modeling_root() / "exports" / "big.glb");
  // Size is checked first: a bad path and extension still give the size error.
  EXPECT_EQ(f.write("/nowhere/big.txt", glb(1001)), std::unexpected(std::string(kGlbSizeInvalid)));
  // Exactly the limit is accepted and written whole.
  ASSERT_TRUE(f.write(target, glb(1000)).has_value());
  EXPECT_EQ(fs::file_size(target), 1000u);
}

TEST(GlbExport, ABrokenApprovalSetIsReported) {
  GlbFixture f;
  const std::string target = f.pick(f.modeling_root() / "exports" / "m.glb");
  // Once broken, the approval set is reported both by the write and by the next pick.
  f.state->glb_paths.break_for_test();
  EXPECT_EQ(f.write(target, glb(20)), std::unexpected(std::string("模型导出路径状态不可用")));
  f.dialogs.answer_save(f.modeling_root() / "exports" / "n.glb");
  EXPECT_EQ(test::pick_glb_export_path(f.dialogs, f.folders, f.state->glb_paths, f.project.string(), "p"),
            std::unexpected(std::string("模型导出路径状态不可用")));
}

}  // namespace
}  // namespace calvisk
