// The history drag payload slot and its commands, with real files in a temporary folder.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/fake/temp_home.hpp"
#include "shell_app_fixture.hpp"

namespace calvisk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Result;
using test::rejected;

// Each test starts the app in a folder that holds image files, a folder whose name ends in .png, a
// text file, a name with a leading space and a link to one of the images.
class HistoryDragPayload : public testing::Test {
 protected:
  void SetUp() override {
    app.start();
    dir = home.root() / "图片";
    fs::create_directories(dir / "folder.png");
    // Every file holds the single byte "x", so acceptance turns on the name and the kind of entry,
    // not on image content. A.PNG has an upper-case extension.
    for (const char* name : {"A.PNG", "photo.jpeg", "notes.txt", " lead.png"}) std::ofstream(dir / name) << "x";
    // link.webp leads to A.PNG and is accepted under its own name.
    fs::create_symlink(dir / "A.PNG", dir / "link.webp");
  }

  // Wraps the payload under the "payload" key that the command reads.
  Result set(json payload) { return app.call("set_history_drag_payload", json{{"payload", std::move(payload)}}); }
  std::string path(const char* name) const { return (dir / name).string(); }

  TempHome home;
  fs::path dir;
  // Declared last, so the app goes before the temporary home it points into.
  test::ShellApp app;
};

TEST_F(HistoryDragPayload, RefusedPayloadsLeaveTheSlotAsItWas) {
  // A valid payload is stored first, so each refusal below can be shown to leave it in place.
  ASSERT_TRUE(set(json{{"filePath", path("photo.jpeg")}}).has_value());
  const json before = *app.call("get_history_drag_payload");
  // The blank-path text covers a payload that is not an object, lacks a string under exactly the
  // key filePath, or holds only blanks (a full-width space included). A non-blank string must then
  // name an existing regular file with an image extension, which rules out the text file, the
  // missing file and the folder.
  const std::pair<json, const char*> cases[] = {
      {json("a.png"), "生成历史图片路径不能为空"},
      {json::array({path("A.PNG")}), "生成历史图片路径不能为空"},
      {json::object(), "生成历史图片路径不能为空"},
      {json{{"filePath", nullptr}}, "生成历史图片路径不能为空"},
      {json{{"filePath", 5}}, "生成历史图片路径不能为空"},
      {json{{"filePath", ""}}, "生成历史图片路径不能为空"},
      {json{{"filePath", " \t\u3000 "}}, "生成历史图片路径不能为空"},
      {json{{"filepath", path("A.PNG")}}, "生成历史图片路径不能为空"},
      {json{{"filePath", path("notes.txt")}}, "生成历史图片文件不存在或格式不受支持"},
      {json{{"filePath", path("missing.png")}}, "生成历史图片文件不存在或格式不受支持"},
      {json{{"filePath", path("folder.png")}}, "生成历史图片文件不存在或格式不受支持"},
      // The blank test trims; the file test does not.
      {json{{"filePath", " " + path("A.PNG")}}, "生成历史图片文件不存在或格式不受支持"},
  };
  for (const auto& [payload, text] : cases) {
    EXPECT_EQ(set(payload), rejected(text)) << payload.dump();
    EXPECT_EQ(app.call("get_history_drag_payload"), Result(before)) << payload.dump();
  }
}

// The stored object is filePath plus a fileName. The fileName comes from the payload when it is a
// non-blank string, kept untrimmed, and otherwise from the last component of the path. Other keys
// are dropped, and a link keeps its own name.
TEST_F(HistoryDragPayload, StoredObjectHasPathAndName) {
  const std::pair<json, json> cases[] = {
      {json{{"filePath", path("A.PNG")}, {"extra", 1}}, json{{"fileName", "A.PNG"}, {"filePath", path("A.PNG")}}},
      {json{{"filePath", path("A.PNG")}, {"fileName", "  客厅.png "}},
       json{{"fileName", "  客厅.png "}, {"filePath", path("A.PNG")}}},
      {json{{"filePath", path("A.PNG")}, {"fileName", "   "}}, json{{"fileName", "A.PNG"}, {"filePath", path("A.PNG")}}},
      {json{{"filePath", path("A.PNG")}, {"fileName", 7}}, json{{"fileName", "A.PNG"}, {"filePath", path("A.PNG")}}},
      {json{{"filePath", path("link.webp")}}, json{{"fileName", "link.webp"}, {"filePath", path("link.webp")}}},
      {json{{"filePath", path(" lead.png")}}, json{{"fileName", " lead.png"}, {"filePath", path(" lead.png")}}},
  };
  for (const auto& [payload, stored] : cases) {
    EXPECT_EQ(set(payload), Result(stored)) << payload.dump();
    // Reading does not empty the slot.
    EXPECT_EQ(app.call("get_history_drag_payload"), Result(stored));
    EXPECT_EQ(app.call("get_history_drag_payload"), Result(stored));
  }
  // Clearing answers null and can be repeated on an empty slot.
  EXPECT_EQ(app.call("clear_history_drag_payload"), Result(nullptr));
  EXPECT_EQ(app.call("get_history_drag_payload"), Result(nullptr));
  EXPECT_EQ(app.call("clear_history_drag_payload"), Result(nullptr));
}

TEST_F(HistoryDragPayload, BrokenLock) {
  ASSERT_TRUE(set(json{{"filePath", path("A.PNG")}}).has_value());
  // Makes the slot's lock fail; each of the three commands has its own text for that.
  app.drag_payload.value().break_for_test();
  EXPECT_EQ(set(json{{"filePath", path("photo.jpeg")}}), rejected("生成历史拖拽状态锁定失败"));
  // Validation still comes first.
  EXPECT_EQ(set(json{{"filePath", " "}}), rejected("生成历史图片路径不能为空"));
  EXPECT_EQ(app.call("get_history_drag_payload"), rejected("生成历史拖拽状态读取失败"));
  EXPECT_EQ(app.call("clear_history_drag_payload"), rejected("生成历史拖拽状态清理失败"));
}

}  // namespace
}  // namespace calvisk
