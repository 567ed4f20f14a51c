#pragma once
// The reference images of a request: the page's data URLs under "images", decoded once per command
// before any provider request is built. The JSON routes send each image's base64 text as received; only
// the multipart edit sends the decoded bytes. The images view the request, which must outlive them.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/request_image.hpp"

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

}  // namespace calvisk
