/*
 * Tests multipart form encoding for the image request: escaping of quoted header values, the
 * Content-Type allowed for each image part, the exact body bytes for a fixed boundary, the
 * ten-image cap, and generated boundaries. The local image() fills only the name, mime and raw
 * bytes, since the form carries raw bytes. count_of counts matches, and the tests use it to count
 * delimiters and filename parameters in the joined body.
 */
#include "gateway/multipart_form.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace calvisk {
namespace {

using namespace std::string_literals;

RequestImage image(std::string name, std::string mime, std::string bytes) {
  RequestImage out;
  out.name = std::move(name);
  out.mime = std::move(mime);
  out.bytes = std::move(bytes);
  return out;
}

// The search resumes one character after each match, so overlapping matches are counted.
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++count;
  return count;
}

// The backslash is escaped before the quote, so the backslash added for a quote is not doubled. CR
// and LF each become a space, so "\r\n" turns into two spaces.
TEST(EscapeMultipartHeaderValue, BackslashThenQuoteThenLineBreaks) {
  const struct {
    std::string input, expected;
  } cases[] = {
      {"plain.png", "plain.png"},
      {"a\"b\r\nc.png", "a\\\"b  c.png"},
      {"back\\slash\"", "back\\\\slash\\\""},
      {"\\\"", "\\\\\\\""},
      {"图.png", "图.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_multipart_header_value(c.input), c.expected) << c.input;
}

// Only "image/" with a non-empty subtype of token characters passes, compared case-sensitively;
// spaces, parameters, line breaks or upper case all give application/octet-stream.
TEST(MultipartPartContentType, OnlyPlainImageTypesPassThrough) {
  const struct {
    std::string mime, expected;
  } cases[] = {
      {"image/png", "image/png"},
      {"image/svg+xml", "image/svg+xml"},
      {"image/vnd.ms-photo", "image/vnd.ms-photo"},
      {"image/", "application/octet-stream"},
      {"image/png\r\nX-Injected: 1", "application/octet-stream"},
      {"image/png; charset=x", "application/octet-stream"},
      {"image/pn g", "application/octet-stream"},
      {"text/html", "application/octet-stream"},
      {"IMAGE/PNG", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(multipart_part_content_type(c.mime), c.expected) << c.mime;
}

// The text fields come in a fixed order: model, prompt, size, quality, output_format, n, then the
// images. Text values are written raw, with the prompt's quotes and CR LF left as they are, while
// filenames are escaped and binary bytes are copied unchanged.
TEST(BuildGptImageBody, GoldenBytesForAFixedBoundary) {
  const std::vector<RequestImage> refs = {
      image("room \"a\"\r\n.png", "image/png", "\x89PNG\r\n\0bin"s),
      image("b.webp", "image/webp\r\nX-Evil: 1", "RIFF"),
  };
  const EncodedMultipartForm form = build_gpt_image_body("image[]", "gpt-image-2", "一间\"客厅\"\r\n", "1024x1024",
                                                         "high", "png", 2, refs, "BOUNDARY");

  // The s suffix makes the literal a std::string that keeps the embedded NUL, which a plain C
  // string would cut short.
  const std::string golden =
      "--BOUNDARY\r\n"
      "Content-Disposition: form-data; name=\"model\"\r\n\r\n"
      "gpt-image-2\r\n"
      "--BOUNDARY\r\n"
      "Content-Disposition: form-data; name=\"prompt\"\r\n\r\n"
      "一间\"客厅\"\r\n\r\n"
      "--BOUNDARY\r\n"
      "Content-Disposition: form-data; name=\"size\"\r\n\r\n"
      "1024x1024\r\n"
      "--BOUNDARY\r\n"
      "Content-Disposition: form-data; name=\"quality\"\r\n\r\n"
      "high\r\n"
      "--BOUNDARY\r\n"
      "Content-Disposition: form-data; name=\"output_format\"\r\n\r\n"
      "png\r\n"
      "--BOUNDARY\r\n"
      "Content-Disposition: form-data; name=\"n\"\r\n\r\n"
      "2\r\n"
      "--BOUNDARY\r\n"
      "Content-Disposition: form-data; name=\"image[]\"; filename=\"room \\\"a\\\"  .png\"\r\n"
      "Content-Type: image/png\r\n\r\n"
      "\x89PNG\r\n\0bin\r\n"
      "--BOUNDARY\r\n"
      "Content-Disposition: form-data; name=\"image[]\"; filename=\"b.webp\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n"
      "RIFF\r\n"
      "--BOUNDARY--\r\n"s;
  EXPECT_EQ(form.body.joined(), golden);
  EXPECT_EQ(form.content_type, "multipart/form-data; boundary=BOUNDARY");
}

// Six text parts give six "--B\r\n" delimiters; the closing "--B--" does not match that pattern.
// Of twelve images only the first ten, i0 to i9, are written.
TEST(BuildGptImageBody, NoImagesGivesTextPartsOnlyAndTwelveGiveTen) {
  const EncodedMultipartForm none = build_gpt_image_body("image", "m", "p", "s", "q", "f", 1, {}, "B");
  EXPECT_EQ(count_of(none.body.joined(), "--B\r\n"), 6u);
  EXPECT_EQ(count_of(none.body.joined(), "filename="), 0u);
  EXPECT_TRUE(none.body.joined().ends_with("1\r\n--B--\r\n"));

  std::vector<RequestImage> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back(image("i" + std::to_string(i) + ".png", "image/png", "x"));
  const EncodedMultipartForm ten = build_gpt_image_body("image", "m", "p", "s", "q", "f", 1, twelve, "B");
  EXPECT_EQ(count_of(ten.body.joined(), "filename="), 10u);
  EXPECT_NE(ten.body.joined().find("filename=\"i9.png\""), std::string::npos);
  EXPECT_EQ(ten.body.joined().find("filename=\"i10.png\""), std::string::npos);
}

// The boundary is a fixed prefix, a run of digits and 32 lowercase hex characters, and two calls
// differ. Without an explicit boundary, the builder uses one of the same shape in both the header
// and the body.
TEST(BuildGptImageBody, DefaultBoundaryHasPrefixTimeAndRandomPart) {
  const std::regex shape("----brimova-gpt-image-[0-9]+-[0-9a-f]{32}");
  const std::string first = make_gpt_image_boundary();
  const std::string second = make_gpt_image_boundary();
  EXPECT_TRUE(std::regex_match(first, shape)) << first;
  EXPECT_NE(first, second);

  const EncodedMultipartForm form = build_gpt_image_body("image", "m", "p", "s", "q", "f", 1, {});
  const std::string boundary = form.content_type.substr(std::string("multipart/form-data; boundary=").size());
  EXPECT_TRUE(std::regex_match(boundary, shape)) << boundary;
  EXPECT_TRUE(form.body.joined().starts_with("--" + boundary + "\r\n"));
  EXPECT_TRUE(form.body.joined().ends_with("--" + boundary + "--\r\n"));
}

}  // namespace
}  // namespace calvisk
