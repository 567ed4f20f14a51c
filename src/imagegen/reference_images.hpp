#pragma once
// The reference images of a request: the page's data URLs under "images", decoded once per command
// before any provider request is built. The JSON routes send each image's base64 text as received; only
// the multipart edit sends the decoded bytes. The images view the request, which must outlive them; read
// from a large message's text, they view that text and keep it alive themselves.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/request_image.hpp"
#include "platform/invoke_payload.hpp"

namespace calvisk {

inline constexpr std::size_t kMaxReferenceImages = 10;
inline constexpr std::uint64_t kMaxReferenceTotalBytes = 134'217'728;  // 128 MiB, which is allowed

// The first ten elements of "images" (absent or not an array: none). An element's image is its
// "dataUrl" when it has that member (a text, or nothing), else its "data_url"; an element without a
// usable text is skipped but keeps its position, which names an unnamed image "input_<n>.png".
// What the caller will send of each image. Every image is decoded and counted all the same (a bad data URL
// or too many bytes still fail); decoded bytes that will not be sent are let go at once, so that a command
// holding 128 MiB of references does not hold them twice. The text is a view of the request's own.
struct ReferenceUse {
  bool bytes = true;   // the decoded image (the multipart edit)
  bool base64 = true;  // the data URL's text (the JSON routes)
};

// More than `total_limit` decoded bytes in all fail with "参考图总大小不能超过 128 MB" (a test lowers the
// limit to try its edge cheaply).
std::expected<std::vector<RequestImage>, std::string> parse_request_images(
    const nlohmann::json& request, ReferenceUse use = {}, std::uint64_t total_limit = kMaxReferenceTotalBytes);
// The images view the request: a temporary one would leave them dangling.
std::expected<std::vector<RequestImage>, std::string> parse_request_images(nlohmann::json&& request,
                                                                            ReferenceUse use = {},
                                                                            std::uint64_t total_limit = 0) = delete;

// The "images" of a request that came as the checked text of a large message, left as text: converting
// them would copy every data URL once more.
struct RequestImagesText {
  JsonArgsText text;                    // the message the member lies in
  std::optional<JsonTextValue> images;  // the request's "images" (the last, when the key repeats); none: absent
};

// A request from the text of a large message: everything but "images" as nlohmann::json, exactly as the
// whole request converted would have it less that member, and "images" as text.
struct ImageRequestText {
  nlohmann::json rest;
  RequestImagesText images;
};

// `request` is a value inside `text`. A request that is no object is converted whole (it has no images).
ImageRequestText split_image_request(const JsonArgsText& text, JsonTextValue request);

// The same images, names, order, limits and first failure as the parsed request would give. A data URL
// written without escapes (base64 and "data:image/...;base64," need none) is a view of the text; one with
// escapes is decoded once into a copy. Either way each image holds what it views (`base64_source`).
std::expected<std::vector<RequestImage>, std::string> parse_request_images(
    const RequestImagesText& request, ReferenceUse use = {}, std::uint64_t total_limit = kMaxReferenceTotalBytes);

}  // namespace calvisk
