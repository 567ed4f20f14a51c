// Images sent as text, and the 3D captures stored from them.
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "history/capture_save.hpp"
#include "history_fixture.hpp"

namespace calvisk {
namespace {

using namespace test;
using nlohmann::json;

// Returns a buffer that starts with the RIFF/WEBP header text and is padded with 'w' up to size.
std::string webp_bytes(std::size_t size) {
  std::string bytes = "RIFF----WEBPVP8 ";
  bytes.resize(size, 'w');
  return bytes;
}

TEST(InlineImage, WhatDecodesAndWhatYieldsNothing) {
  const std::string png = png_bytes(300);
  const std::string b64 = base64_encode(png);
  // 300 bytes of 'z' match no signature, so the mime must come from a hint or the default.
  const std::string odd(300, 'z');  // no known signature
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string_view> hint;
    std::optional<std::string> mime;  // none: yields nothing
  };
  // Inserts a line break, a tab and an ideographic space (U+3000) at offsets 40 and 80 of the
  // payload.
  const std::string wrapped = b64.substr(0, 40) + "\n  " + b64.substr(40, 40) + "\t\u3000" + b64.substr(80);
  // The byte signature decides the mime over any declared type. A data URL never uses the hint, so
  // an empty type gives "". Bare base64 uses the hint, or image/png without one. At 255 decoded
  // bytes the input is refused and at 256 it is accepted, which marks the lower bound.
  // HTML-looking prefixes are refused, while a capital doctype fails only at decoding.
  const std::vector<Case> cases = {
      {"the signature wins over the declared type", "data:image/jpeg;base64," + b64, std::nullopt, "image/png"},
      {"bare base64 takes the hint when unrecognised", base64_encode(odd), "image/bmp", "image/bmp"},
      {"bare base64 without a hint is png", base64_encode(odd), std::nullopt, "image/png"},
      {"a data URL ignores the hint", "data:;base64," + base64_encode(odd), "image/gif", ""},
      {"white space inside the payload", "  data:image/png;base64," + wrapped + "  ", std::nullopt, "image/png"},
      {"no ;base64,", "data:image/png," + b64, std::nullopt, std::nullopt},
      {"79 characters", std::string(79, 'A'), std::nullopt, std::nullopt},
      {"200 bytes decode but are too few", base64_encode(png_bytes(200)), std::nullopt, std::nullopt},
      {"255 bytes", base64_encode(png_bytes(255)), std::nullopt, std::nullopt},
      {"256 bytes", base64_encode(png_bytes(256)), std::nullopt, "image/png"},
      {"missing padding", b64.substr(0, b64.size() - 2), std::nullopt, std::nullopt},
      {"an html page", "<html>" + b64, std::nullopt, std::nullopt},
      {"a doctype", "<!doctype html>" + b64, std::nullopt, std::nullopt},
      {"a capital doctype fails at decoding", "<!DOCTYPE html>" + b64, std::nullopt, std::nullopt},
      {"blank", " \n ", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto image = decode_inline_image(c.text, c.hint, "tag");
    ASSERT_EQ(image.has_value(), c.mime.has_value()) << c.name;
    if (!image) continue;
    EXPECT_EQ(image->mime, *c.mime) << c.name;
    // source echoes the third argument unchanged.
    EXPECT_EQ(image->source, "tag") << c.name;
  }
  // The decoded bytes equal the original PNG exactly.
  EXPECT_EQ(decode_inline_image("data:image/png;base64," + b64, std::nullopt, "s")->bytes, png);
}

TEST(InlineImage, LongPayloadsDecodeTheSameWithAndWithoutWhiteSpace) {
  // 40000 bytes gives a long base64 text, so white space far into it can be tested.
  const std::string png = png_bytes(40000);
  const std::string b64 = base64_encode(png);
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no white space", b64},
      {"a line break far in", b64.substr(0, 30000) + "\r\n" + b64.substr(30000)},
      {"line breaks every 76 characters", [&] {
         std::string wrapped;
         for (std::size_t i = 0; i < b64.size(); i += 76) wrapped += b64.substr(i, 76) + "\n";
         return wrapped;
       }()},
      {"an ideographic space in the last block", b64.substr(0, b64.size() - 2) + "\u3000" + b64.substr(b64.size() - 2)},
  };
  for (const auto& c : cases) {
    // Every variant is also tried behind a data URL prefix, and both must give the same bytes.
    for (const std::string& text : {c.text, "data:image/png;base64," + c.text}) {
      const auto image = decode_inline_image(text, std::nullopt, "tag");
      ASSERT_TRUE(image.has_value()) << c.name;
      EXPECT_EQ(image->bytes, png) << c.name;
      EXPECT_EQ(image->mime, "image/png") << c.name;
    }
  }
}

// Fixes the clock at t through the lambda, so capture file names are predictable. Captures go into
// the project 客厅.
struct CaptureEnv : HistoryEnv {
  fs::path project = save_root() / "客厅";
  std::uint64_t t = 1'700'000'000'123;
  std::expected<json, std::string> save(const json& captures) {
    return save_3d_captures_to_history(folders, captures, std::nullopt, "客厅", [this] { return t; });
  }
};

TEST(Captures, EachCaptureIsWrittenUnderItsOwnName) {
  CaptureEnv env;
  ScopedFileSteps steps;
  // The first capture has a blank fileName and gets the default name 3D截图.png. The padded name "
  // 客厅 " is kept as given. File names on disk come from t and the 1-based index, never from
  // fileName.
  const json captures = {{{"dataUrl", "data:image/png;base64," + base64_encode(png_bytes(300))}, {"fileName", "   "}},
                         {{"dataUrl", "data:image/webp;base64," + base64_encode(webp_bytes(400))},
                          {"fileName", " 客厅 "}}};
  const auto rows = env.save(captures);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  const std::string t = std::to_string(env.t);
  const fs::path first = env.project / ("3d-capture-" + t + "-1.png");
  EXPECT_EQ((*rows)[0], (json{{"id", "3d-capture-" + t + "-1"}, {"name", "3D截图.png"},
                              {"fileName", first.filename().string()}, {"filePath", first.string()},
                              {"path", first.string()}, {"mime", "image/png"}, {"size", 300},
                              {"source", "3d-view-capture"}}));
  EXPECT_EQ((*rows)[1]["name"], " 客厅 ");
  EXPECT_EQ((*rows)[1]["mime"], "image/webp");
  EXPECT_EQ((*rows)[1]["fileName"], "3d-capture-" + t + "-2.webp");
  EXPECT_EQ(read_bytes(first), png_bytes(300));
  // Only the two image files exist in the project folder.
  EXPECT_EQ(names_in(env.project).size(), 2u) << "no sidecar, no temporary file";

  // The same names again: the earlier captures stay, the new ones take the next free names.
  const auto again = env.save(captures);
  ASSERT_TRUE(again.has_value());
  // With the same t the names clash, so a "-2" goes before the extension. The id follows the new
  // name, and the first file keeps its bytes.
  EXPECT_EQ((*again)[0]["fileName"], "3d-capture-" + t + "-1-2.png");
  EXPECT_EQ((*again)[0]["id"], "3d-capture-" + t + "-1-2");
  EXPECT_EQ(read_bytes(first), png_bytes(300));
  EXPECT_EQ(names_in(env.project).size(), 4u);
}

TEST(Captures, RefusalsAndWhatStaysAfterAFailure) {
  CaptureEnv env;
  ScopedFileSteps steps;
  // An empty array returns an empty array without creating the project folder.
  EXPECT_EQ(env.save(json::array()), json::array());
  EXPECT_FALSE(fs::exists(env.project)) << "nothing created for no captures";
  EXPECT_EQ(env.save(json::object()).error(), "3D截图数据格式无效");
  const json good = {{"dataUrl", "data:image/png;base64," + base64_encode(png_bytes(300))}};
  // The second capture has a non-image type, so the error names capture 2.
  EXPECT_EQ(env.save(json::array({good, {{"dataUrl", "data:text/plain;base64,AAAA"}}, good})).error(),
            "第 2 张3D截图缺少图片数据");
  // Captures are written one by one, so the first file stays after the later refusal.
  EXPECT_EQ(names_in(env.project).size(), 1u) << "the first capture stays";
  // A payload that does not decode to an image gets a different message from a missing or
  // non-image type.
  EXPECT_EQ(env.save(json::array({{{"dataUrl", "data:image/png;base64,AAAA"}}})).error(), "第 1 张3D截图不是有效图片");
  // An entry that is not an object counts as missing image data.
  EXPECT_EQ(env.save(json::array({5})).error(), "第 1 张3D截图缺少图片数据");

  // Writes to names containing 3d-capture fail. t is bumped so the attempted name differs from the
  // file already there.
  ScopedFileSteps failing(faults_hook({{FileOp::Write, "3d-capture", ENOSPC}}));
  env.t += 1;
  const auto failed = env.save(json::array({good}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "保存3D截图失败 " + (env.project / ("3d-capture-" + std::to_string(env.t) + "-1.png")).string() +
                                ": " + std::strerror(ENOSPC));
  // The failed file is not left behind; only the earlier capture remains.
  EXPECT_EQ(names_in(env.project).size(), 1u);
  write_bytes(env.dir.path() / "file", "x");
  // An explicit save folder under a regular file cannot be created, so the error carries ENOTDIR.
  EXPECT_EQ(save_3d_captures_to_history(env.folders, json::array({good}), (env.dir.path() / "file" / "p").string(),
                                        std::nullopt)
                .error(),
            "创建3D截图保存目录失败 " + (env.dir.path() / "file" / "p").string() + ": " + std::strerror(ENOTDIR));
}

}  // namespace
}  // namespace calvisk
