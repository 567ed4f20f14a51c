// Local images read as data URLs: which paths count, the row, the failures and the size limit.
#include <gtest/gtest.h>

#include <cstring>

#include "core/base64.hpp"
#include "history/local_images.hpp"
#include "history_fixture.hpp"

namespace calvisk {
namespace {

using namespace test;

TEST(LocalImages, RowsForImageFilesInOrderAndNothingForOthers) {
  TempDir dir;
  const fs::path a = dir.path() / "a.png";
  const fs::path b = dir.path() / "b.JPEG";
  write_bytes(a, png_bytes(300));
  write_bytes(b, jpeg_bytes(100));
  write_bytes(dir.path() / "notes.txt", "x");
  fs::create_directories(dir.path() / "pics.png");
  write_bytes(dir.path() / "empty.gif", "");
  // Includes a text file, a directory named like an image, a.png with a trailing blank and an
  // empty GIF. The blank is not trimmed, and those three are skipped rather than failing.
  const std::vector<std::string> paths = {a.string(), (dir.path() / "notes.txt").string(), b.string(),
                                          (dir.path() / "pics.png").string(), a.string() + " ",
                                          (dir.path() / "empty.gif").string()};
  const auto rows = read_local_images(paths);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  ASSERT_EQ(rows->size(), 3u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : (*rows)[0].items()) keys.push_back(key);
  // Each row's keys come out in this fixed order.
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "name", "size", "mime", "data_url"}));
  EXPECT_EQ((*rows)[0]["path"], a.string());
  EXPECT_EQ((*rows)[0]["name"], "a.png");
  EXPECT_EQ((*rows)[0]["size"], 300);
  EXPECT_EQ((*rows)[0]["data_url"], "data:image/png;base64," + base64_encode(png_bytes(300)));
  // The mime follows the extension without regard to case, so b.JPEG maps to image/jpeg.
  EXPECT_EQ((*rows)[1]["mime"], "image/jpeg");
  EXPECT_EQ((*rows)[1]["name"], "b.JPEG");
  EXPECT_EQ((*rows)[2]["size"], 0);
  // An empty file gives an empty payload, with the mime taken from its .gif extension.
  EXPECT_EQ((*rows)[2]["data_url"], "data:image/gif;base64,");

  std::vector<std::string> twelve(12, a.string());
  // At most ten rows are returned, and duplicate paths are not merged.
  EXPECT_EQ(read_local_images(twelve)->size(), 10u);
}

TEST(LocalImages, FailuresNameThePathAndFailTheWholeCall) {
  TempDir dir;
  const fs::path a = dir.path() / "a.png";
  write_bytes(a, png_bytes());
  const std::string missing = (dir.path() / "missing.png").string();
  const std::vector<std::string> with_missing = {a.string(), missing};
  // One missing image path fails the whole call, even though a.png is readable.
  EXPECT_EQ(read_local_images(with_missing).error(), "读取图片信息失败 " + missing + ": " + std::strerror(ENOENT));

  ScopedFileSteps steps(faults_hook({{FileOp::Read, "a.png", EIO}}));
  EXPECT_EQ(read_local_images(std::vector<std::string>{a.string()}).error(),
            "读取图片失败 " + a.string() + ": " + std::strerror(EIO));
}

TEST(LocalImages, AFileAbove64MiBIsRefusedWithoutReadingIt) {
  TempDir dir;
  const fs::path big = dir.path() / "big.png";
  const fs::path edge = dir.path() / "edge.png";
  {
    std::ofstream out(big, std::ios::binary);
    // Seeking to the limit and writing one byte gives a sparse file of limit + 1 bytes.
    out.seekp(static_cast<std::streamoff>(kLocalImageByteLimit));
    out.put('x');  // one byte past the limit, sparse
  }
  write_bytes(edge, "");
  // This file is exactly at the limit.
  fs::resize_file(edge, kLocalImageByteLimit);
  int reads = 0;
  // Reads fail here, so a file that passes the size check shows it by the read error, without being read.
  ScopedFileSteps steps([&](FileOp op, const fs::path&) {
    reads += op == FileOp::Read;
    return op == FileOp::Read ? EIO : 0;
  });
  // The size check refuses the file before any read is attempted, and the counter below proves it.
  EXPECT_EQ(read_local_image(big.string()).error(), "读取图片失败 " + big.string() + ": 文件过大");
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(read_local_image(edge.string()).error(), "读取图片失败 " + edge.string() + ": " + std::strerror(EIO))
      << "exactly 64 MiB is allowed";
}

TEST(LocalImages, OneImageOrNone) {
  TempDir dir;
  write_bytes(dir.path() / "photo.JPG", jpeg_bytes());
  write_bytes(dir.path() / "notes.txt", "x");
  const auto photo = read_local_image((dir.path() / "photo.JPG").string());
  ASSERT_TRUE(photo.has_value());
  EXPECT_EQ((*photo)["mime"], "image/jpeg");
  EXPECT_EQ((*photo)["name"], "photo.JPG");
  // A path that is not an image yields an error, not an empty result.
  EXPECT_EQ(read_local_image((dir.path() / "notes.txt").string()).error(), "未读取到本地图片");
}

}  // namespace
}  // namespace calvisk
