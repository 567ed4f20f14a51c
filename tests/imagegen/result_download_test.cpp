// One result download against a loopback image host: the type comes from the bytes' signature, else from
// an image Content-Type as it was sent, else "image/png"; bytes that read as text are refused whatever
// they claim to be, unless the reply sends them as an SVG image.
#include "imagegen/result_download.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/image_fixtures.hpp"
#include "support/image_host.hpp"

namespace calvisk {
namespace {

// A 4x4 24-bit BMP padded to `size` bytes: "BM", its size, two reserved zero words, its pixel offset.
std::string bmp_image(std::size_t size) {
  std::string bytes = "BM";
  const auto le32 = [&](std::uint32_t n) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  };
  le32(static_cast<std::uint32_t>(size));
  le32(0);
  le32(54);
  le32(40);  // the info header: width, height, planes and depth, no compression
  le32(4);
  le32(4);
  bytes += std::string("\x01\x00\x18\x00", 4);
  bytes.resize(size, '\x7f');
  return bytes;
}

// Bytes of no signature the client knows, binary from the first byte on.
std::string unknown_binary(std::size_t size) {
  std::string bytes;
  for (std::size_t i = 0; i < size; ++i) bytes.push_back(static_cast<char>(i * 7 % 256));
  return bytes;
}

TEST(ResultDownload, TheTypeByTheBytesThenTheContentTypeAndTextOtherThanSvgIsRefused) {
  test::ImageHost host;
  const std::string text_page = "<!doctype html><title>quota</title>" + std::string(600, ' ') + "</html>";
  const std::string json_text = R"({"error":{"message":")" + std::string(400, 'x') + R"("}})";
  struct Case {
    const char* path;
    std::string body;
    std::string content_type;
    std::optional<std::string> mime;  // none: refused
  };
  const Case cases[] = {
      {"/bmp", bmp_image(1024), "image/bmp", "image/bmp"},
      {"/bmp-without-type", bmp_image(1024), "", "image/png"},
      {"/bmp-as-bytes", bmp_image(1024), "application/octet-stream", "image/png"},
      {"/upper-case", unknown_binary(512), "Image/WEBP", "Image/WEBP"},
      {"/with-parameters", unknown_binary(512), "image/x-icon; name=\"a b\"", "image/x-icon; name=\"a b\""},
      {"/tab", unknown_binary(512), "image/tiff;\tq=1", "image/tiff;\tq=1"},
      {"/image-not-first", unknown_binary(512), "application/x.image/raw", "application/x.image/raw"},
      {"/signature-wins", test::png_image(512, 4), "image/jpeg", "image/png"},
      {"/html-as-image", text_page, "image/png", std::nullopt},
      {"/json-as-image", json_text, "image/webp", std::nullopt},
      {"/text", std::string(300, 'a'), "text/plain", std::nullopt},
      {"/utf8-text", std::string(100, 'x') + "图片生成失败" + std::string(200, 'y'), "image/gif", std::nullopt},
      // SVG is text: an image when the reply says so, as it says so; text under any other type is refused.
      {"/svg-as-sent", test::svg_image(1701), "image/svg+xml", "image/svg+xml"},
      {"/svg-with-parameters", test::svg_image(900), "Image/SVG+XML ; charset=utf-8", "Image/SVG+XML ; charset=utf-8"},
      {"/svg-untyped", test::svg_image(900), "", std::nullopt},
      {"/svg-as-xml", test::svg_image(900), "text/xml", std::nullopt},
      {"/svg-as-png", test::svg_image(900), "image/png", std::nullopt},
      {"/svg-prefix", test::svg_image(900), "image/svg+xml-compressed", std::nullopt},
      {"/html-as-octets", text_page, "application/octet-stream", std::nullopt},
  };
  for (const Case& c : cases) {
    host.serve(c.path, {.status = 200, .body = c.body, .content_type = c.content_type});
  }
  for (const char* fixed : {"/html", "/json"}) {
    ASSERT_FALSE(download_result_image(HttpClient{}, host.url(fixed), {}, {}).has_value()) << fixed;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto image = download_result_image(HttpClient{}, host.url(c.path), {}, {});
    if (!c.mime) {
      EXPECT_FALSE(image.has_value());
      continue;
    }
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->mime, *c.mime);
    EXPECT_EQ(image->bytes, c.body);
  }
}

}  // namespace
}  // namespace calvisk
