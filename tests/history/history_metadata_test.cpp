// Storing a generation's history metadata: reference copies by content, the sidecar and the settled
// pending record; and the references prepared before a generation.
#include <gtest/gtest.h>

#include <cstring>

#include "core/base64.hpp"
#include "core/text.hpp"
#include "history/history_metadata.hpp"
#include "history/history_sidecar.hpp"
#include "history/pending_records.hpp"
#include "history_fixture.hpp"

namespace calvisk {
namespace {

using namespace test;
using nlohmann::json;

std::string data_url(const std::string& bytes, const std::string& mime = "image/png") {
  return "data:" + mime + ";base64," + base64_encode(bytes);
}

// Fixture with one real PNG at save_root()/客厅/自由生成/m-1-1.png. The reference copies are expected in
// a .history-assets folder beside it, and the sidecar belongs to that image path.
struct MetadataEnv : HistoryEnv {
  fs::path image = save_root() / "客厅" / "自由生成" / "m-1-1.png";
  MetadataEnv() { write_bytes(image, png_bytes()); }
};

TEST(HistoryMetadata, PersistCopiesReferencesWritesTheSidecarAndSettlesTheRecord) {
  MetadataEnv env;
  ScopedFileSteps steps;
  // A pending record for the image with historyIndexPending set. Persisting settles it, and the
  // check near the end shows the record file is removed.
  json record = {{"id", "g"}, {"filePath", env.image.string()}, {"pendingSave", false}, {"historyIndexPending", true}};
  write_bytes(pending_record_path(env.folders, env.image), record.dump());
  // The old metadata lists three reference entries. Only two references decode below, so the
  // stored list keeps two entries built on the first two old ones. The third old entry is dropped.
  const json metadata = {{"prompt", "p"}, {"historyIndexPending", true},
                         {"generation", {{"referenceImages", {{{"originalPath", "/old/a.png"}, {"id", "keep"}}, {{"x", 1}}, {{"y", 2}}}}}}};
  // The first reference uses dataUrl and the second has no data, so it is skipped. The third uses
  // the snake_case data_url key and a blank name. A blank name gets a default, while " 参考 " with
  // its spaces is kept verbatim.
  const json references = {{{"dataUrl", data_url(png_bytes(300, 'r'))}, {"name", " 参考 "}},
                           {{"name", "skipped: no data"}},
                           {{"data_url", data_url(jpeg_bytes(200), "image/jpeg")}, {"name", "  "}}};
  // The path has blanks around it. The sidecar is still found at env.image, so the path is trimmed
  // before it is used.
  const auto stored = persist_generation_history_metadata(env.folders, "  " + env.image.string() + " ", metadata, references);
  ASSERT_TRUE(stored.has_value()) << stored.error();
  // historyIndexPending is dropped from the stored metadata even though the input carried it.
  EXPECT_FALSE(stored->contains("historyIndexPending"));
  EXPECT_EQ((*stored)["prompt"], "p");
  const json refs = (*stored)["generation"]["referenceImages"];
  ASSERT_EQ(refs.size(), 2u) << "one entry per decoded image; the longer old list is cut";
  // inputImageCount counts the decoded images (2), not the three references passed or the three
  // old entries.
  EXPECT_EQ((*stored)["generation"]["inputImageCount"], 2);
  const fs::path assets = env.image.parent_path() / ".history-assets";
  // A copy is named by the SHA-256 hex of its bytes plus an extension from its mime, so identical
  // content always maps to one file.
  const fs::path first = assets / (sha256_hex(png_bytes(300, 'r')) + ".png");
  // The old entry's id and originalPath survive, and the new fields are merged over that entry.
  EXPECT_EQ(refs[0]["id"], "keep");
  EXPECT_EQ(refs[0]["originalPath"], "/old/a.png");
  EXPECT_EQ(refs[0]["name"], " 参考 ");
  // persistedPath, path and thumbnailPath all point at the same copy.
  for (const char* key : {"persistedPath", "path", "thumbnailPath"}) EXPECT_EQ(refs[0][key], first.string()) << key;
  EXPECT_EQ(refs[0]["size"], 300);
  EXPECT_EQ(refs[0]["mime"], "image/png");
  EXPECT_EQ(refs[0]["contentHash"], sha256_hex(png_bytes(300, 'r')));
  EXPECT_EQ(refs[0]["copiedForHistory"], true);
  // The second decoded image is the third input reference. It gets id reference-2 because
  // numbering follows the decoded list, not the input position (which would be 3). Its blank name
  // falls back to 参考图.png.
  EXPECT_EQ(refs[1]["id"], "reference-2");
  EXPECT_EQ(refs[1]["name"], "参考图.png");
  EXPECT_EQ(refs[1]["x"], 1) << "built on the old entry at its position";
  EXPECT_EQ(read_bytes(first), png_bytes(300, 'r'));
  // A JPEG copy takes the .jpg extension.
  EXPECT_TRUE(fs::exists(assets / (sha256_hex(jpeg_bytes(200)) + ".jpg")));

  // The sidecar is the stored metadata plus imageFileName and imageFilePath, which the sidecar
  // writer adds.
  json expected_sidecar = *stored;
  expected_sidecar["imageFileName"] = "m-1-1.png";
  expected_sidecar["imageFilePath"] = env.image.string();
  EXPECT_EQ(read_json(history_sidecar_path(env.image)), expected_sidecar);
  EXPECT_FALSE(fs::exists(pending_record_path(env.folders, env.image))) << "the settled record is gone";

  // The same image again: one copy on disk, the same paths.
  const json again = {{"generation", json::object()}};
  // Two identical references resolve to one content-hash path. The asset folder still holds only
  // the PNG and JPEG copied by the first call.
  const auto twice = persist_generation_history_metadata(
      env.folders, env.image.string(), again,
      json{{{"dataUrl", data_url(png_bytes(300, 'r'))}}, {{"dataUrl", data_url(png_bytes(300, 'r'))}}});
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ((*twice)["generation"]["referenceImages"][0]["path"], (*twice)["generation"]["referenceImages"][1]["path"]);
  EXPECT_EQ(names_in(assets).size(), 2u);
}

TEST(HistoryMetadata, PersistRefusalsAndMetadataThatIsNoObject) {
  MetadataEnv env;
  ScopedFileSteps steps;
  write_bytes(env.image.parent_path() / "clip.mp4", "v");
  fs::create_directories(env.image.parent_path() / "folder.png");
  // An extension that is not an image is refused before the path is checked on disk.
  EXPECT_EQ(persist_generation_history_metadata(env.folders, (env.image.parent_path() / "clip.mp4").string(),
                                                json::object(), std::nullopt)
                .error(),
            "生成历史文件不是支持的图片格式");
  // A directory with an image extension is refused because it is not a file.
  EXPECT_EQ(persist_generation_history_metadata(env.folders, (env.image.parent_path() / "folder.png").string(),
                                                json::object(), std::nullopt)
                .error(),
            "生成历史图片路径不是文件");
  // A missing image reports the failed lookup with the system text for ENOENT.
  EXPECT_EQ(persist_generation_history_metadata(env.folders, (env.image.parent_path() / "gone.png").string(),
                                                json::object(), std::nullopt)
                .error(),
            std::string("读取生成历史图片路径失败: ") + std::strerror(ENOENT));
  // The third reference carries base64 that cannot decode. The error names it by its 1-based input
  // position, 3, which counts the skipped second entry.
  const auto broken = persist_generation_history_metadata(
      env.folders, env.image.string(), json::object(),
      json{{{"dataUrl", data_url(png_bytes())}}, {{"name", "none"}}, {{"dataUrl", "data:image/png;base64,@@"}}});
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().starts_with("第 3 张历史参考图无效: ")) << broken.error();
  // Every reference is decoded before anything is written, so a bad one leaves no sidecar and no
  // copies.
  EXPECT_FALSE(fs::exists(history_sidecar_path(env.image))) << "nothing written before the refusal";

  // Metadata that is not an object (5) comes back as an empty object. With no references, no asset
  // folder is created.
  const auto plain = persist_generation_history_metadata(env.folders, env.image.string(), 5, json::object());
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, json::object());
  EXPECT_FALSE(fs::exists(env.image.parent_path() / ".history-assets"));

  // No "generation": the copies are made, the metadata keeps no list.
  const auto no_generation = persist_generation_history_metadata(env.folders, env.image.string(), json{{"a", 1}},
                                                                 json{{{"dataUrl", data_url(png_bytes())}}});
  ASSERT_TRUE(no_generation.has_value());
  EXPECT_EQ(*no_generation, (json{{"a", 1}}));
  // The single reference was still copied, although the metadata keeps no list.
  EXPECT_EQ(names_in(env.image.parent_path() / ".history-assets").size(), 1u);
}

// The image's record cannot be read when the metadata settles it: the persisting fails with the records
// folder's text and the cause, not the cause alone. The sidecar is written, the record left as it was.
TEST(HistoryMetadata, ARecordTheSettlingCannotReadNamesTheRecordsFolder) {
  // Each case makes reading the image's pending record fail with a given errno, in a different
  // way.
  struct Case {
    const char* name;
    int error;
    bool hook;  // the record's opening fails
  };
  // ENOTDIR: the records path is a plain file. EMFILE: the hook fails opening the record. EFBIG:
  // the record is resized to 1 TiB (1 << 40 bytes), too large to read as a record.
  for (const Case& c : {Case{"the records folder is a file", ENOTDIR, false},
                        Case{"no descriptor for the record", EMFILE, true},
                        Case{"a file too large for a record", EFBIG, false}}) {
    SCOPED_TRACE(c.name);
    MetadataEnv env;
    const fs::path records = env.pending() / ".records";
    // The record is looked up by the canonical image path, so the test writes it there.
    const fs::path record = pending_record_path(env.folders, fs::canonical(env.image));
    if (c.error == ENOTDIR) {
      write_bytes(records, "not a folder");
    } else {
      write_bytes(record, json{{"filePath", env.image.string()}, {"pendingSave", true}}.dump());
      if (c.error == EFBIG) fs::resize_file(record, std::uint64_t{1} << 40);
    }
    // The size is noted first so the test can show that the failed settle leaves the file
    // untouched.
    const std::uintmax_t before = fs::file_size(c.error == ENOTDIR ? records : record);
    // The hook fails only in the EMFILE case, and only the opening of the record path.
    ScopedFileSteps steps([&](FileOp op, const fs::path& path) { return c.hook && op == FileOp::Open && path == record ? EMFILE : 0; });
    const auto stored = persist_generation_history_metadata(env.folders, env.image.string(), json{{"prompt", "p"}}, std::nullopt);
    ASSERT_FALSE(stored.has_value());
    // In all three cases the message names the records folder, not the record file, followed by
    // the errno text.
    EXPECT_EQ(stored.error(), "读取历史恢复记录目录失败 " + records.string() + ": " + std::strerror(c.error));
    // The sidecar is written before settling, so it holds the prompt despite the failure.
    EXPECT_EQ(read_history_sidecar(env.image)->at("prompt"), "p");
    EXPECT_EQ(fs::file_size(c.error == ENOTDIR ? records : record), before);
    EXPECT_FALSE(env.lock.lock().is_broken());
  }
}

// The copies go into the folder that holds the image, whatever its name: blanks at the end of a name
// are part of it, and a name that is not UTF-8 stays as it is.
TEST(HistoryMetadata, PersistCopiesBesideTheImageInAFolderNamedAsItIs) {
  HistoryEnv env;
  ScopedFileSteps steps;
  // Folder names with one or two trailing blanks, a multi-byte name ending in a blank, and one
  // with a byte that is not UTF-8. Trimming or re-encoding would change each of them.
  for (const std::string folder_name : {"room ", "room  ", "\xE5\xAE\xA2 ", "bad\xFFname"}) {
    const fs::path folder = env.save_root() / "客厅" / folder_name;
    const fs::path image = folder / "m-1-1.png";
    write_bytes(image, png_bytes());
    const auto stored = persist_generation_history_metadata(env.folders, image.string(), json{{"generation", json::object()}},
                                                            json{{{"dataUrl", data_url(png_bytes(300, 'r'))}}});
    ASSERT_TRUE(stored.has_value()) << stored.error();
    // The copy must sit inside that exact folder, not in a trimmed or converted twin.
    const fs::path copy = folder / ".history-assets" / (sha256_hex(png_bytes(300, 'r')) + ".png");
    EXPECT_EQ(read_bytes(copy), png_bytes(300, 'r')) << folder_name;
    EXPECT_TRUE(fs::exists(history_sidecar_path(image))) << folder_name;
  }
  // Nothing was made beside the image folders.
  EXPECT_EQ(names_in(env.save_root() / "客厅"),
            (std::vector<std::string>{"bad\xFFname", "room ", "room  ", "\xE5\xAE\xA2 "}));
}

TEST(HistoryMetadata, PrepareCopiesUpToTenReferencesIntoTheProject) {
  HistoryEnv env;
  ScopedFileSteps steps;
  json references = json::array();
  // Eleven references with distinct bytes ('a' to 'k') give each copy its own hash. The eleventh
  // is past the limit of ten.
  for (int i = 0; i < 11; ++i) {
    references.push_back({{"dataUrl", data_url(png_bytes(300, static_cast<char>('a' + i)))},
                          {"url", "u"}, {"src", "s"}, {"thumbnailSrc", "t"}, {"thumbnailUrl", "t"},
                          {"originalPath", "/o/" + std::to_string(i) + ".png"}, {"native", true}});
  }
  const auto entries = prepare_generation_history_references(env.folders, references, std::nullopt, "客厅", "gen-1");
  ASSERT_TRUE(entries.has_value()) << entries.error();
  ASSERT_EQ(entries->size(), 10u);
  const fs::path assets = env.save_root() / "客厅" / ".history-assets";
  // Keys that carry image data or URLs are dropped from each entry. Other keys such as native and
  // originalPath pass through.
  for (const char* gone : {"dataUrl", "url", "src", "thumbnailSrc", "thumbnailUrl"}) {
    EXPECT_FALSE((*entries)[0].contains(gone)) << gone;
  }
  EXPECT_EQ((*entries)[0]["native"], true);
  EXPECT_EQ((*entries)[0]["originalPath"], "/o/0.png");
  EXPECT_EQ((*entries)[0]["id"], "reference-1");
  // Entry 9 is the tenth reference, built from 'a' + 9 = 'j', and it is the last one copied.
  EXPECT_EQ((*entries)[9]["path"], (assets / (sha256_hex(png_bytes(300, 'j')) + ".png")).string());
  EXPECT_EQ(names_in(assets).size(), 10u);

  // A references value that is not an array is refused.
  EXPECT_EQ(prepare_generation_history_references(env.folders, json::object(), std::nullopt, "x", "g").error(),
            "历史参考图数据格式无效");
  // An empty array yields an empty array and creates no project folder.
  EXPECT_EQ(prepare_generation_history_references(env.folders, json::array(), std::nullopt, "空", "g"), json::array());
  EXPECT_FALSE(fs::exists(env.save_root() / "空"));
  const json missing = {{{"dataUrl", data_url(png_bytes())}}, {{"name", "x"}}};
  // The second reference has no data, and the error names it by its 1-based position.
  EXPECT_EQ(prepare_generation_history_references(env.folders, missing, std::nullopt, "x", "g").error(),
            "第 2 张历史参考图缺少有效图片数据");
  const json not_image = {{{"dataUrl", "data:text/plain;base64,QUJD"}}};
  // A data URL whose type is not an image counts as missing image data.
  EXPECT_EQ(prepare_generation_history_references(env.folders, not_image, std::nullopt, "x", "g").error(),
            "第 1 张历史参考图缺少有效图片数据");
  const json upper = {{{"dataUrl", "DATA:image/png;base64,QUJD"}}};
  // An upper-case DATA: prefix is refused in the same way.
  EXPECT_EQ(prepare_generation_history_references(env.folders, upper, std::nullopt, "x", "g").error(),
            "第 1 张历史参考图缺少有效图片数据");

  // Creating .history-assets fails with EACCES. The error names the full folder path under the new
  // project 新.
  ScopedFileSteps failing(faults_hook({{FileOp::MakeFolder, ".history-assets", EACCES}}));
  EXPECT_EQ(prepare_generation_history_references(env.folders, json{{{"dataUrl", data_url(png_bytes())}}}, std::nullopt,
                                                   "新", "g")
                .error(),
            "创建历史参考图目录失败 " + (env.save_root() / "新" / ".history-assets").string() + ": " +
                std::strerror(EACCES));
}

}  // namespace
}  // namespace calvisk
