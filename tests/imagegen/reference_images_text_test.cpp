// The reference images of a request that arrives as the text of a large message: read from the text
// (the rest of the request converted without them), they must be exactly the images, names, limits and
// first failure that the parsed request gives, and a data URL without escapes must not be copied.
#include "imagegen/reference_images.hpp"

#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "platform/invoke_message.hpp"
#include "support/image_fixtures.hpp"

namespace calvisk {
namespace {

using nlohmann::json;

// Three distinct reference images and their data URLs as a page writes them (no escapes).
struct Pictures {
  std::vector<std::string> pngs{test::png_image(300, 1), test::png_image(500, 2), test::png_image(700, 3)};
  std::string url(std::size_t i) const { return test::data_url("image/png", pngs[i]); }
  // The same data URL with every "/" written as "\/", as some encoders do.
  std::string escaped_url(std::size_t i) const {
    std::string out;
    for (char c : url(i)) {
      if (c == '/') out += '\\';
      out += c;
    }
    return out;
  }
};

// The message's arguments around `request` (JSON text), padded past the size that keeps them as text.
std::string arguments_text(const std::string& request) {
  const std::string head = R"({"request":)" + request + R"(,"pad":")";
  return head + std::string(kLargeArgsBytes, 'x') + "\"}";
}

struct Seen {
  std::string name;
  std::string mime;
  std::string bytes;
  std::string base64;
  bool operator==(const Seen&) const = default;
};
using Outcome = std::expected<std::vector<Seen>, std::string>;

Outcome seen(const std::expected<std::vector<RequestImage>, std::string>& images) {
  if (!images) return std::unexpected(images.error());
  std::vector<Seen> out;
  for (const RequestImage& image : *images) out.push_back({image.name, image.mime, image.bytes, std::string(image.base64)});
  return out;
}

std::string describe(const Outcome& outcome) {
  if (!outcome) return "error: " + outcome.error();
  std::string out;
  for (const Seen& image : *outcome) out += image.name + " (" + std::to_string(image.bytes.size()) + " bytes) ";
  return out;
}

// The request as the parsed route gives it, and the two routes' images.
struct BothRoutes {
  json parsed_request;
  ImageRequestText text_request;
};

BothRoutes read_both(const std::string& arguments) {
  json parsed = json::parse(arguments);
  auto text = JsonArgsText::from_text(arguments);
  if (!text) throw std::runtime_error(text.error());
  const auto request = text->member("request");
  if (!request) throw std::runtime_error("no request");
  return {parsed.at("request"), split_image_request(*text, *request)};
}

TEST(ReferenceImagesFromText, BothRoutesGiveTheSameImagesAndFailures) {
  const Pictures p;
  const std::string u0 = p.url(0), u1 = p.url(1), u2 = p.url(2);
  struct Expect {
    std::vector<std::pair<std::string, int>> images;  // name and picture
    std::string error;                                // instead of images
  };
  struct Case {
    const char* what;
    std::string request;  // JSON text
    Expect expect;
    std::uint64_t total_limit = kMaxReferenceTotalBytes;
  };
  auto element = [](const std::string& members) { return "{" + members + "}"; };
  auto data = [](const std::string& key, const std::string& url) { return "\"" + key + R"(":")" + url + "\""; };
  auto request_with = [](const std::string& images) {
    return R"({"model":"m","prompt":"客厅","images":[)" + images + R"(],"provider":"google"})";
  };
  std::string twelve;
  for (int i = 0; i < 12; ++i) {
    if (i) twelve += ",";
    // The eleventh is broken, but only ten elements are read.
    twelve += element(data("dataUrl", i == 10 ? "data:image/png;base64,@@" : u0) + R"(,"name":"r)" +
                      std::to_string(i + 1) + R"(.png")");
  }
  const std::uint64_t three = p.pngs[0].size() + p.pngs[1].size() + p.pngs[2].size();

  const std::vector<Case> cases = {
      {"plain", request_with(element(data("dataUrl", u0) + R"(,"name":"a.png")") + "," + element(data("dataUrl", u1))),
       {{{"a.png", 0}, {"input_2.png", 1}}}},
      {"escaped data URLs and names",
       request_with(element(data("dataUrl", p.escaped_url(1)) + R"(,"name":"\u6c99\u53d1\/1.png")") + "," +
                    element(data("data_url", p.escaped_url(2)))),
       {{{"沙发/1.png", 1}, {"input_2.png", 2}}}},
      {"a repeated key keeps its last value",
       request_with(element(data("dataUrl", u0) + R"(,"name":"first.png",)" + data("dataUrl", u1) +
                            R"(,"name":"last.png")")),
       {{{"last.png", 1}}}},
      {"a repeated member keeps its last value, images or not",
       R"({"images":[{"dataUrl":")" + u0 + R"("}],"model":"first","images":[{"dataUrl":")" + u2 +
           R"("}],"model":"last"})",
       {{{"input_1.png", 2}}}},
      {"keys written with escapes", R"({"\u0069mages":[{"dat\u0061Url":")" + u0 + R"(","n\u0061me":"k.png"}]})",
       {{{"k.png", 0}}}},
      {"dataUrl goes before data_url, whatever it holds",
       request_with(element(data("data_url", u0) + "," + data("dataUrl", u1)) + "," +
                    element(R"("dataUrl":null,)" + data("data_url", u0)) + "," + element(data("data_url", u2))),
       {{{"input_1.png", 1}, {"input_3.png", 2}}}},
      {"elements that are no objects keep their positions",
       request_with(R"("x",5,null,[],)" + element(data("dataUrl", u0))), {{{"input_5.png", 0}}}},
      {"blank data and blank names",
       request_with(element(R"("dataUrl":"   ","name":"blank.png")") + "," +
                    element(R"("dataUrl":"\u3000\t ","name":"escaped blank.png")") + "," +
                    element(data("dataUrl", u0) + R"(,"name":" \u0020")") + "," +
                    element(data("dataUrl", u1) + R"(,"name":12)")),
       {{{"input_3.png", 0}, {"input_4.png", 1}}}},
      {"the first failure",
       request_with(element(data("dataUrl", u0)) + "," +
                    element(R"("dataUrl":"data:text\/plain;base64,AAAA","name":"a.txt")") + "," +
                    element(R"("dataUrl":"data:image/png;base64,@@@@","name":"bad.png")")),
       {{}, "图片 MIME 类型无效: a.txt"}},
      {"a broken data URL",
       request_with(element(R"("dataUrl":"data:image/png;base64,@@@@","name":"b\u0061d.png")")),
       {{}, "图片 base64 解码失败 bad.png: "}},
      {"no base64 marker", request_with(element(R"("dataUrl":"data:image/png,AAAA","name":"n.png")")),
       {{}, "图片不是 base64 data url: n.png"}},
      {"ten images at most", request_with(twelve),
       {{{"r1.png", 0}, {"r2.png", 0}, {"r3.png", 0}, {"r4.png", 0}, {"r5.png", 0},
         {"r6.png", 0}, {"r7.png", 0}, {"r8.png", 0}, {"r9.png", 0}, {"r10.png", 0}}}},
      {"exactly the total limit",
       request_with(element(data("dataUrl", u0)) + "," + element(data("dataUrl", p.escaped_url(1))) + "," +
                    element(data("dataUrl", u2))),
       {{{"input_1.png", 0}, {"input_2.png", 1}, {"input_3.png", 2}}}, three},
      {"past the total limit",
       request_with(element(data("dataUrl", u0)) + "," + element(data("dataUrl", p.escaped_url(1))) + "," +
                    element(data("dataUrl", u2))),
       {{}, "参考图总大小不能超过 128 MB"}, three - 1},
      {"images no array", R"({"model":"m","images":{"dataUrl":")" + u0 + R"("}})", {}},
      {"no images", R"({"model":"m","body":{"images":[{"dataUrl":")" + u0 + R"("}]}})", {}},
      {"a request that is no object", R"("just text")", {}},
      {"a null request", "null", {}},
  };

  const std::vector<ReferenceUse> uses = {{.bytes = true, .base64 = true}, {.bytes = true, .base64 = false},
                                          {.bytes = false, .base64 = true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const BothRoutes both = read_both(arguments_text(c.request));

    // The rest of the request is what the parsed request holds, less "images".
    json rest = both.parsed_request;
    if (rest.is_object()) rest.erase("images");
    EXPECT_EQ(both.text_request.rest, rest);
    if (rest.contains("model")) {
      EXPECT_NE(rest["model"], "first");
    }
    EXPECT_FALSE(both.text_request.rest.contains("images"));

    // A lambda per use, so that a failed assertion ends only its own check, not the later cases'.
    const auto check = [&](ReferenceUse use) {
      SCOPED_TRACE(std::string("bytes ") + (use.bytes ? "kept" : "dropped") + ", base64 " + (use.base64 ? "kept" : "dropped"));
      const Outcome parsed = seen(parse_request_images(both.parsed_request, use, c.total_limit));
      const Outcome text = seen(parse_request_images(both.text_request.images, use, c.total_limit));
      EXPECT_EQ(text, parsed) << "text: " << describe(text) << "\nparsed: " << describe(parsed);

      if (!c.expect.error.empty()) {
        ASSERT_FALSE(text.has_value()) << describe(text);
        EXPECT_TRUE(text.error().starts_with(c.expect.error)) << text.error();
        return;
      }
      ASSERT_TRUE(text.has_value()) << text.error();
      ASSERT_EQ(text->size(), c.expect.images.size()) << describe(text);
      for (std::size_t i = 0; i < text->size(); ++i) {
        const auto& [name, picture] = c.expect.images[i];
        const Seen& image = (*text)[i];
        EXPECT_EQ(image.name, name);
        EXPECT_EQ(image.mime, "image/png");
        EXPECT_EQ(image.bytes, use.bytes ? p.pngs[picture] : "");
        EXPECT_EQ(image.base64, use.base64 ? base64_encode(p.pngs[picture]) : "");
      }
    };
    for (const ReferenceUse use : uses) check(use);
  }
}

TEST(ReferenceImagesFromText, AnUnescapedDataUrlIsAViewOfTheTextThatTheImageKeeps) {
  const Pictures p;
  const std::string request = R"({"images":[{"dataUrl":")" + p.url(0) + R"(","name":"plain.png"},{"dataUrl":")" +
                              p.escaped_url(1) + R"(","name":"escaped.png"}]})";
  std::vector<RequestImage> images;
  std::string_view whole;
  {
    auto text = JsonArgsText::from_text(arguments_text(request));
    ASSERT_TRUE(text.has_value()) << text.error();
    whole = text->value().text();
    const ImageRequestText split = split_image_request(*text, *text->member("request"));
    auto read = parse_request_images(split.images);
    ASSERT_TRUE(read.has_value()) << read.error();
    images = std::move(*read);
  }
  // Every other holder of the message is gone: the images keep what they view.
  ASSERT_EQ(images.size(), 2u);
  const auto inside = [&](std::string_view part) {
    return std::less_equal<>()(whole.data(), part.data()) &&
           std::less_equal<>()(part.data() + part.size(), whole.data() + whole.size());
  };
  EXPECT_TRUE(inside(images[0].base64)) << "the plain data URL was copied";
  EXPECT_NE(images[0].base64_source, nullptr);
  EXPECT_EQ(images[0].base64, base64_encode(p.pngs[0]));

  // The escaped one could not be a view: it was decoded once into a copy of its own.
  EXPECT_FALSE(inside(images[1].base64));
  EXPECT_NE(images[1].base64_source, nullptr);
  EXPECT_EQ(images[1].base64, base64_encode(p.pngs[1]));
  EXPECT_EQ(request_image_data_url(images[1]), p.url(1));

  // A copy of an image shares what it views.
  const RequestImage copy = images[1];
  images.clear();
  EXPECT_EQ(copy.base64, base64_encode(p.pngs[1]));
}

}  // namespace
}  // namespace calvisk
