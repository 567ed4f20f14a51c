/*
 * Turns a caller's choices into request bodies for several image routes: a size lookup, JSON
 * objects from build_seedream_request_body and build_grok_image_request, and a piecewise JSON text
 * from build_gemini_request_body that can carry base64 data as separate pieces.
 * build_grok_image_request runs its checks in a fixed order and returns the first refusal text. It
 * then fills the body and places references through set_grok_image_field.
 * classify_reference_image_field reads back a body already sent and appends counts to a gateway
 * error text. No function keeps state between calls.
 */
#include "gateway/image_request_builders.hpp"

#include <algorithm>
#include <array>

#include "core/json.hpp"
#include "core/unicode.hpp"
#include "gateway/brand_words.hpp"
#include "gateway/gateway_text.hpp"
#include "gateway/model_ids.hpp"

namespace calvisk {
namespace {

constexpr auto trim = trim_unicode_white_space;
using nlohmann::json;

// A JSON string of `text` as one piece: the text itself between quotes when nothing in it needs an escape,
// else the serializer's own form.
void add_json_string(PiecesBody& body, std::string_view text) {
  // A byte is plain when it is printable ASCII other than a quote or backslash. Any control byte,
  // any byte of a multibyte UTF-8 sequence, a quote or a backslash sends the whole text through
  // the serializer.
  const bool plain = std::ranges::none_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte >= 0x80 || c == '"' || c == '\\';
  });
  if (!plain) {
    body.add(json_compact(json(std::string(text))));
    return;
  }
  // Plain text needs no escapes, so quotes are added around the text passed to add_view, and long
  // base64 never goes through the serializer.
  body.add("\"");
  body.add_view(text);
  body.add("\"");
}

struct OpenAiSizeRow {
  std::string_view ratio;
  std::string_view size_1k;
  std::string_view size_2k;
  std::string_view size_4k;
};

// Rows are matched by exact ratio text. Each row holds sizes for 1K, 2K and 4K only, so no row has
// a 3K size.
constexpr std::array<OpenAiSizeRow, 11> kOpenAiSizes{{
    {"1:1", "1024x1024", "2048x2048", "2880x2880"},
    {"4:5", "1024x1280", "1600x2000", "2560x3200"},
    {"5:4", "1280x1024", "2000x1600", "3200x2560"},
    {"3:4", "768x1024", "1440x1920", "2448x3264"},
    {"4:3", "1024x768", "2048x1536", "3264x2448"},
    {"2:3", "1024x1536", "1344x2016", "2336x3504"},
    {"3:2", "1536x1024", "2016x1344", "3504x2336"},
    {"9:16", "720x1280", "1152x2048", "2160x3840"},
    {"16:9", "1280x720", "2048x1152", "3840x2160"},
    {"21:9", "1344x576", "2352x1008", "3696x1584"},
    {"9:21", "576x1344", "1008x2352", "1632x3808"},
}};

constexpr std::array<std::string_view, 14> kGrokImageRatios{"1:1",  "3:4",  "4:3",  "2:3",  "3:2",    "1:2",    "2:1",
                                                            "9:16", "16:9", "9:20", "20:9", "9:19.5", "19.5:9", "auto"};

// Takes an already lowered id. It accepts the two branded prefixes, "grok-imagine" and any
// "grok-imagine-…" id except the video ones, so "grok-imagine-v2" passes and
// "grok-imagine-video-hd" fails.
bool is_grok_image_model(std::string_view lowered) {
  if (lowered.starts_with("Orvane渲染模型") || lowered.starts_with("Orvane图渲染")) return true;
  if (lowered == "grok-imagine") return true;
  if (!lowered.starts_with("grok-imagine-")) return false;
  return lowered != "grok-imagine-video" && !lowered.starts_with("grok-imagine-video-");
}

template <typename Range>
bool contains(const Range& range, std::string_view value) {
  return std::ranges::find(range, value) != std::ranges::end(range);
}

}  // namespace

// The trimmed ratio must match a row, and the tier is normalized, so an unknown tier becomes 2K:
// "16:9" with "4k" gives "3840x2160", and with "junk" gives "2048x1152". A 3K tier passes none of
// the three tests, so the loop ends in the error, which quotes ratio and tier untrimmed.
std::expected<std::string, std::string> openai_image_size_for_ratio(std::string_view ratio, std::string_view tier) {
  const std::string_view trimmed = trim(ratio);
  const std::string normalized = normalize_resolution_tier(tier);
  for (const OpenAiSizeRow& row : kOpenAiSizes) {
    if (row.ratio != trimmed) continue;
    if (normalized == kTier1K) return std::string(row.size_1k);
    if (normalized == kTier2K) return std::string(row.size_2k);
    if (normalized == kTier4K) return std::string(row.size_4k);
  }
  return std::unexpected(std::string(kOpenAiSizeUnsupportedPrefix) + std::string(ratio) + " " + std::string(tier));
}

json build_seedream_request_body(std::string_view model, std::string_view prompt, std::string_view size,
                                 const std::vector<RequestImage>& images) {
  json body = json::object();
  body["model"] = model;
  body["prompt"] = prompt;
  body["size"] = size;
  body["sequential_image_generation"] = "disabled";
  body["response_format"] = "url";
  body["watermark"] = false;
  // One reference goes out as a single data URL string and several as an array cut at
  // kMaxSeedreamReferences. Images past that cap are dropped without an error, and with no images
  // the body has no "image" key.
  if (images.size() == 1) {
    body["image"] = request_image_data_url(images.front());
  } else if (images.size() > 1) {
    json urls = json::array();
    for (std::size_t i = 0; i < images.size() && i < kMaxSeedreamReferences; ++i) {
      urls.push_back(request_image_data_url(images[i]));
    }
    body["image"] = std::move(urls);
  }
  return body;
}

json image_url_object(std::string_view url) { return json{{"type", "image_url"}, {"url", url}}; }

// With a nonempty list, whichever key is written, the other is erased, so repeated calls on one
// body never leave both keys present.
void set_grok_image_field(json& body, const std::vector<std::string>& data_urls) {
  if (data_urls.empty()) return;
  if (data_urls.size() == 1) {
    body["image"] = image_url_object(data_urls.front());
    body.erase("images");
    return;
  }
  json images = json::array();
  for (const std::string& url : data_urls) images.push_back(image_url_object(url));
  body["images"] = std::move(images);
  body.erase("image");
}

std::expected<GrokImageRequest, std::string> build_grok_image_request(
    std::string_view endpoint_word, std::string_view model, std::string_view prompt, std::string_view aspect_ratio,
    std::string_view resolution, std::uint64_t requested_count, const std::vector<RequestImage>& images) {
  const std::string_view trimmed_model = trim(model);
  if (!is_grok_image_model(ascii_lower_keeping_brand_words(trimmed_model))) {
    return std::unexpected(std::string(kGrokImageModelUnsupportedPrefix) + std::string(model));
  }
  const std::string_view trimmed_prompt = trim(prompt);
  if (trimmed_prompt.empty()) return std::unexpected(std::string(kGrokImagePromptEmpty));
  const std::string_view trimmed_ratio = trim(aspect_ratio);
  if (!contains(kGrokImageRatios, trimmed_ratio)) {
    return std::unexpected(std::string(kGrokImageRatioUnsupportedPrefix) + std::string(aspect_ratio));
  }
  const std::string lowered_resolution = ascii_lower_keeping_brand_words(trim(resolution));
  if (lowered_resolution != "1k" && lowered_resolution != "2k") {
    return std::unexpected(std::string(kGrokImageResolutionUnsupportedPrefix) + std::string(resolution));
  }
  // The reference count is checked before the endpoint word, so four images with an unknown word
  // report too many references rather than the word.
  if (images.size() > kMaxGrokImageReferences) return std::unexpected(std::string(kGrokImageTooManyReferences));

  const std::string word = ascii_lower_keeping_brand_words(trim(endpoint_word));
  bool edits = false;
  // An empty word or "image" picks the route from the references: any image means edits, none
  // means generations. The explicit edits and generations words instead refuse a mismatched count.
  if (word.empty() || word == "image") {
    edits = !images.empty();
  } else if (word == "edits" || word == "image-edits" || word == "image_edits") {
    if (images.empty()) return std::unexpected(std::string(kGrokImageEditsNeedReference));
    edits = true;
  } else if (word == "generations" || word == "image-generation" || word == "image-generations") {
    if (!images.empty()) return std::unexpected(std::string(kGrokImageGenerationsRefuseReference));
    edits = false;
  } else {
    return std::unexpected(std::string(kGrokImageEndpointUnsupportedPrefix) + word);
  }

  GrokImageRequest request;
  request.model = std::string(trimmed_model);
  request.endpoint_path = std::string(edits ? kImageEditsPath : kImageGenerationsPath);
  json& body = request.body;
  body = json::object();
  body["model"] = request.model;
  body["prompt"] = trimmed_prompt;
  // Edits always ask for one image; generations clamp the request to 1..4, so 0 becomes 1 and 9
  // becomes 4.
  body["n"] = edits ? std::uint64_t{1} : std::clamp<std::uint64_t>(requested_count, 1, 4);
  body["aspect_ratio"] = trimmed_ratio;
  body["resolution"] = lowered_resolution;
  body["response_format"] = "b64_json";
  set_grok_image_field(body, collect_reference_data_urls(images));
  return request;
}

std::string classify_reference_image_field(std::string_view error_text, std::size_t decoded_count,
                                           const json& sent_body) {
  // "image" wins when both keys exist and counts as one whatever its type, while "images" counts
  // only as an array. The structure label stays "invalid" unless "image" is an object or every
  // element of "images" is one; an empty array passes that test.
  const bool is_object = sent_body.is_object();
  const bool has_image = is_object && sent_body.contains("image");
  const bool has_images = is_object && sent_body.contains("images");

  std::size_t json_count = 0;
  std::string_view field = "无";
  std::string_view structure = "invalid";
  if (has_image) {
    json_count = 1;
    field = "image";
    if (sent_body["image"].is_object()) structure = "image-object";
  } else if (has_images) {
    const json& images = sent_body["images"];
    field = "images";
    if (images.is_array()) {
      json_count = images.size();
      if (std::ranges::all_of(images, [](const json& item) { return item.is_object(); })) {
        structure = "images-object-array";
      }
    }
  }

  // Prompt size is reported both as characters from count_chars and as bytes, which differ for
  // non-ASCII text. A missing or non-string prompt reports zero for both.
  std::size_t prompt_chars = 0;
  std::size_t prompt_bytes = 0;
  if (is_object) {
    const auto prompt = sent_body.find("prompt");
    if (prompt != sent_body.end() && prompt->is_string()) {
      const std::string& text = prompt->get_ref<const std::string&>();
      prompt_chars = count_chars(text);
      prompt_bytes = text.size();
    }
  }

  std::string out(error_text);
  // The longer hint is used only when references were decoded and sent and the gateway text
  // contains the known count complaint. Otherwise the plain prefix leads into the same counts.
  if (decoded_count != 0 && json_count != 0 && error_text.find(kGatewayImageCountError) != std::string_view::npos) {
    out += kReferenceCountHintPrefix;
    out += std::to_string(json_count);
    out += kReferenceCountHintSuffix;
  } else {
    out += kReferenceCountPlainPrefix;
  }
  out += std::to_string(decoded_count);
  out += "，本地解码=";
  out += std::to_string(decoded_count);
  out += "，JSON字段=";
  out += std::to_string(json_count);
  out += "（字段=";
  out += field;
  out += "，结构=";
  out += structure;
  out += "，提示词字符=";
  out += std::to_string(prompt_chars);
  out += "，字节=";
  out += std::to_string(prompt_bytes);
  out += "）";
  return out;
}

// Pieces form one compact text:
// {"contents":[{"parts":[TEXT,IMAGES…],"role":"user"}],"generationConfig":SETTINGS}. Each image
// piece starts with a comma because the text part always comes first, and images past
// kMaxGeminiImageParts are dropped.
PiecesBody build_gemini_request_body(std::string_view text_part, const std::vector<RequestImage>& images,
                                     std::string_view aspect_ratio, std::string_view tier) {
  PiecesBody body;
  body.content_type = "application/json";
  body.add(R"({"contents":[{"parts":[)" + json_compact(json{{"text", text_part}}));
  for (std::size_t i = 0; i < images.size() && i < kMaxGeminiImageParts; ++i) {
    body.add(R"(,{"inline_data":{"data":)");
    add_json_string(body, images[i].base64);
    body.add(R"(,"mime_type":)" + json_compact(json(images[i].mime)) + "}}");
  }
  // Ratio and tier are written as given, with no check here. A default nlohmann object sorts its
  // keys, so "imageConfig" comes before "responseModalities".
  const json settings{{"imageConfig", {{"aspectRatio", aspect_ratio}, {"imageSize", tier}}},
                      {"responseModalities", json::array({"TEXT", "IMAGE"})}};
  body.add(R"(],"role":"user"}],"generationConfig":)" + json_compact(settings) + "}");
  return body;
}

}  // namespace calvisk
