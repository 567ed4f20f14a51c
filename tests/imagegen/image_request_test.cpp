/*
 * Table-driven tests of reading a generation request. read_image_generation_request takes
 * provider, model, prompt, sizes, count, quality, format and folders from the top level or the
 * body, with different fallbacks per field. timing_mode_of and progress_id_of derive the values
 * used for timing and progress. parse_request_images decodes reference images from data URLs under
 * per-image and total size limits. Refusals come back as the error text of a std::expected.
 */
#include "imagegen/image_request.hpp"

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "imagegen/reference_images.hpp"
#include "support/image_fixtures.hpp"

namespace calvisk {
namespace {

using nlohmann::json;

// Expect holds what a request whose body has only a model yields; each case overrides just the
// fields it changes.
TEST(ImageRequest, ReadingTable) {
  struct Expect {
    std::string provider = "auto";
    std::string endpoint_type = "image";
    std::string model = "gpt-image-2";
    std::string prompt = "根据输入图片生成高质量家装效果图";
    std::string aspect_ratio = "16:9";
    std::string resolution = "2k";
    std::uint64_t image_count = 1;
    std::string quality = "low";
    std::string output_format = "png";
    std::optional<std::string> output_dir;
    std::optional<std::string> project_name;
    bool verbatim = false;
  };
  struct Case {
    const char* name;
    json request;
    Expect expect;
  };
  const json body = {{"model", "gpt-image-2"}};
  auto with = [&](json extra) {
    json request = {{"body", body}};
    if (extra.is_object()) request.update(extra);
    return request;
  };
  // Precedence differs by field: model takes the top level unless blank, prompt takes the body's
  // even when empty, and ratio and resolution take the top level even when empty. A fractional or
  // text image_count falls back to the body's n, and a negative count with a text n ends at 1.
  std::vector<Case> cases = {
      {"defaults", with({}), {}},
      {"provider and endpoint lower-cased", with({{"provider", "OpenAI"}, {"endpoint_type", "Image-Edits"}}),
       {.provider = "openai", .endpoint_type = "image-edits"}},
      {"a provider that is no text", with({{"provider", 7}, {"endpoint_type", nullptr}}), {}},
      {"top-level model of blanks falls back to the body", with({{"model", "  "}}), {}},
      {"top-level model wins", with({{"model", " seedream-5-0 "}}), {.model = " seedream-5-0 "}},
      {"empty model in the body", json{{"body", {{"model", ""}}}}, {.model = ""}},
      {"prompt from the body, any text", json{{"body", {{"model", "m"}, {"prompt", ""}}}, {"prompt", " "}},
       {.model = "m", .prompt = ""}},
      {"prompt at the top, untrimmed", with({{"prompt", " 客厅 "}}), {.prompt = " 客厅 "}},
      {"ratio and resolution: any text, top first",
       json{{"body", {{"model", "gpt-image-2"}, {"aspect_ratio", "4:3"}, {"resolution", "4k"}}}, {"resolution", ""}},
       {.aspect_ratio = "4:3", .resolution = ""}},
      {"image_count 0 is handed on", with({{"image_count", 0}}), {.image_count = 0}},
      {"a fraction falls back to n", json{{"body", {{"model", "gpt-image-2"}, {"n", 3}}}, {"image_count", 2.5}},
       {.image_count = 3}},
      {"a negative count and a text n give 1",
       json{{"body", {{"model", "gpt-image-2"}, {"n", "2"}}}, {"image_count", -1}}, {}},
      {"a text count falls back to n", json{{"body", {{"model", "gpt-image-2"}, {"n", 2}}}, {"image_count", "2"}},
       {.image_count = 2}},
      {"provider_params quality only", with({{"provider_params", {{"quality", "high"}}}}), {.quality = "high"}},
      {"provider_params null", with({{"provider_params", nullptr}}), {}},
      {"provider_params of other types inside",
       with({{"provider_params", {{"quality", 1}, {"output_format", "webp"}}}}), {.output_format = "webp"}},
      {"folders: blank ones are absent, others untrimmed",
       with({{"output_dir", " "}, {"project_name", " 新项目"}}), {.project_name = " 新项目"}},
      {"output_dir kept", with({{"output_dir", "/tmp/x"}}), {.output_dir = "/tmp/x"}},
      {"verbatim only when true", with({{"verbatim_prompt", true}}), {.verbatim = true}},
      {"verbatim as a text is false", with({{"verbatim_prompt", "true"}}), {}},
  };
  // Every case must be accepted, and the body is handed on unchanged whatever was read from it.
  for (const auto& c : cases) {
    auto params = read_image_generation_request(c.request);
    ASSERT_TRUE(params.has_value()) << c.name << ": " << params.error();
    const Expect& e = c.expect;
    EXPECT_EQ(params->provider, e.provider) << c.name;
    EXPECT_EQ(params->endpoint_type, e.endpoint_type) << c.name;
    EXPECT_EQ(params->model, e.model) << c.name;
    EXPECT_EQ(params->prompt, e.prompt) << c.name;
    EXPECT_EQ(params->aspect_ratio, e.aspect_ratio) << c.name;
    EXPECT_EQ(params->resolution, e.resolution) << c.name;
    EXPECT_EQ(params->image_count, e.image_count) << c.name;
    EXPECT_EQ(params->quality, e.quality) << c.name;
    EXPECT_EQ(params->output_format, e.output_format) << c.name;
    EXPECT_EQ(params->output_dir, e.output_dir) << c.name;
    EXPECT_EQ(params->project_name, e.project_name) << c.name;
    EXPECT_EQ(params->verbatim_prompt, e.verbatim) << c.name;
    EXPECT_EQ(params->body, c.request["body"]) << c.name;
  }
}

// A missing body, or a request that is no object, is refused before the model is looked at; a body
// without a text model and a blank top-level model is refused on the model.
TEST(ImageRequest, RefusalsInTableOrder) {
  const struct {
    json request;
    const char* error;
  } cases[] = {
      {json{{"model", "gpt-image-2"}, {"provider", "openai"}, {"prompt", "x"}}, "生成参数不能为空"},
      {json::array(), "生成参数不能为空"},
      {json{{"body", json::object()}}, "生成模型不能为空"},
      {json{{"body", {{"model", 5}}}, {"model", " "}}, "生成模型不能为空"},
      {json{{"body", "text body"}}, "生成模型不能为空"},
  };
  for (const auto& c : cases) {
    auto params = read_image_generation_request(c.request);
    ASSERT_FALSE(params.has_value()) << c.request.dump();
    EXPECT_EQ(params.error(), c.error);
  }
  // A body of any type is the provider body; null is a body too.
  EXPECT_TRUE(read_image_generation_request(json{{"body", nullptr}, {"model", "m"}}).has_value());
}

// A top-level text model is the mode as is, even blank; a top-level model of another type gives
// unknown without consulting the body.
TEST(ImageRequest, TimingModeAndProgressId) {
  const struct {
    json request;
    const char* mode;
  } modes[] = {
      {json{{"model", "  "}, {"body", {{"model", "gpt-image-2"}}}}, "  "},
      {json{{"model", 5}, {"body", {{"model", "gpt-image-2"}}}}, "unknown"},
      {json{{"body", {{"model", "gpt-image-2"}}}}, "gpt-image-2"},
      {json{{"body", {{"model", nullptr}}}}, "unknown"},
      {json{{"body", json::object()}}, "unknown"},
      {json::array(), "unknown"},
  };
  for (const auto& c : modes) EXPECT_EQ(timing_mode_of(c.request), c.mode) << c.request.dump();

  // Alternating a one-byte and a three-byte character: the cut keeps 128 characters, 64 of each or
  // 256 bytes, so it counts characters and splits none.
  std::string long_id;
  for (int i = 0; i < 200; ++i) long_id += (i % 2 ? "进" : "a");
  const std::string id = progress_id_of(json{{"progress_id", long_id}});
  std::string first_128;
  for (int i = 0; i < 128; ++i) first_128 += (i % 2 ? "进" : "a");
  EXPECT_EQ(id, first_128);
  // An id that is no text, or one found only inside the body, gives an empty id.
  EXPECT_EQ(progress_id_of(json{{"progress_id", 12}}), "");
  EXPECT_EQ(progress_id_of(json{{"body", {{"progress_id", "x"}}}}), "");
}

// Wraps elements in the images array that parse_request_images reads.
json images_of(std::vector<json> elements) { return json{{"images", std::move(elements)}}; }

TEST(ReferenceImages, ElementsNamesAndSkips) {
  const std::string png = test::png_image(300);
  const std::string url = test::data_url("image/png", png);
  std::vector<json> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back({{"dataUrl", url}, {"name", "r" + std::to_string(i + 1) + ".png"}});
  const json twelve_request = images_of(twelve);
  // Only the first ten of twelve images are kept.
  auto ten = parse_request_images(twelve_request);
  ASSERT_TRUE(ten.has_value()) << ten.error();
  ASSERT_EQ(ten->size(), 10u);
  EXPECT_EQ(ten->back().name, "r10.png");

  // The images view the request, which is kept for as long as they are read.
  const json mixed_request = images_of({
      json{{"name", "no data"}},
      json{{"dataUrl", nullptr}, {"data_url", url}},  // dataUrl alone decides: skipped
      json{{"data_url", url}},                        // third: a default name with its position
      json{{"dataUrl", url}, {"name", "  "}},
      json{{"dataUrl", url}, {"name", " 沙发.png"}},
      json{{"dataUrl", "   "}},
      json("not an object"),
  });
  // Of seven elements only three decode; default names use the element's 1-based position in the
  // array, so the first kept one is input_3.png.
  auto mixed = parse_request_images(mixed_request);
  ASSERT_TRUE(mixed.has_value()) << mixed.error();
  ASSERT_EQ(mixed->size(), 3u);
  EXPECT_EQ((*mixed)[0].name, "input_3.png");
  EXPECT_EQ((*mixed)[1].name, "input_4.png");
  EXPECT_EQ((*mixed)[2].name, " 沙发.png");
  // Each image keeps its decoded bytes, its MIME type and a base64 text equal to re-encoding those
  // bytes.
  EXPECT_EQ((*mixed)[0].bytes, png);
  EXPECT_EQ((*mixed)[0].mime, "image/png");
  EXPECT_EQ((*mixed)[0].base64, base64_encode(png));

  // A non-object element, images that is no array, and a request with no images or that is null
  // all give an empty list, not an error.
  for (const json& request : {json{{"images", {{"a", 1}}}}, json{{"images", "x"}}, json::object(), json(nullptr)}) {
    auto none = parse_request_images(request);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
  }
}

TEST(ReferenceImages, DecodeFailuresAndTheTotalLimit) {
  // A data URL with a non-image MIME type is refused with the image's name.
  const json bad_request = images_of({json{{"dataUrl", "data:text/plain;base64,AAAA"}, {"name", "a.txt"}}});
  auto bad = parse_request_images(bad_request);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "图片 MIME 类型无效: a.txt");

  // The limit is 128 MiB, reached exactly or not at all; tried at a scale of 1/4096 (the same comparison).
  EXPECT_EQ(kMaxReferenceTotalBytes, 134'217'728u);
  // 134'217'728 / 4096 gives a limit of 32768 bytes.
  const std::uint64_t limit = kMaxReferenceTotalBytes / 4096;
  auto build = [&](std::size_t last_size) {
    std::vector<json> elements;
    for (int i = 0; i < 4; ++i) elements.push_back(test::reference_image("r.png", "image/png", test::png_image(limit / 5, i)));
    elements.push_back(test::reference_image("r.png", "image/png", test::png_image(last_size, 9)));
    return images_of(std::move(elements));
  };
  // Four images of 6553 bytes plus one of 6556 sum to exactly 32768 and pass; one more byte is
  // refused with the total-size text.
  const std::size_t last = limit - 4 * (limit / 5);
  const json exact_request = build(last);
  // The third argument replaces the default total limit.
  auto exact = parse_request_images(exact_request, {}, limit);
  ASSERT_TRUE(exact.has_value()) << exact.error();
  EXPECT_EQ(exact->size(), 5u);
  const json over_request = build(last + 1);
  auto over = parse_request_images(over_request, {}, limit);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "参考图总大小不能超过 128 MB");

  // A single image is held to 32 MiB by the decoder, before any total.
  const json single_request = images_of({test::reference_image("big.png", "image/png", test::png_image(33'554'433))});
  // 33'554'433 bytes is one byte over 32 MiB, refused for that image by name.
  auto single = parse_request_images(single_request);
  ASSERT_FALSE(single.has_value());
  EXPECT_EQ(single.error(), "参考图过大，单张不能超过 32 MB: big.png");
}

}  // namespace
}  // namespace calvisk
