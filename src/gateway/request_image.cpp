/*
 * Decodes an image data URL into a RequestImage and rebuilds data URLs from such images.
 * decode_image_data_url checks the "data:image/" head, decodes the payload after ";base64," and
 * keeps a view of the payload beside the decoded bytes. request_image_data_url joins the MIME text
 * with that view again, so the buffer the URL came from must outlive any image that still views
 * it.
 */
#include "gateway/request_image.hpp"

#include <algorithm>

#include "core/base64.hpp"
#include "gateway/gateway_text.hpp"

namespace calvisk {
namespace {

constexpr std::string_view kBase64Marker = ";base64,";
constexpr std::string_view kDataPrefix = "data:";
constexpr std::string_view kImageMimePrefix = "image/";

}  // namespace

std::expected<RequestImage, std::string> decode_image_data_url(std::string_view data_url, std::string_view name) {
  // The first ";base64," splits head from payload, so any parameters before it become part of the
  // MIME text.
  const std::size_t marker = data_url.find(kBase64Marker);
  if (marker == std::string_view::npos)
    return std::unexpected(std::string(kImageNotBase64DataUrlPrefix) + std::string(name));

  const std::string_view head = data_url.substr(0, marker);
  // Both prefixes are matched case-sensitively, so "data:IMAGE/png" is refused.
  if (!head.starts_with(kDataPrefix) || !head.substr(kDataPrefix.size()).starts_with(kImageMimePrefix)) {
    return std::unexpected(std::string(kImageMimeInvalidPrefix) + std::string(name));
  }

  const std::string_view payload = data_url.substr(marker + kBase64Marker.size());
  // Only CR, LF and space are dropped; any other white space is the decoder's to refuse.
  constexpr std::string_view kDropped = "\r\n ";
  std::string compact;
  std::string_view encoded = payload;
  // A copy is made only when a CR, LF or space is present; otherwise the view is decoded directly.
  // Each step skips one dropped character, and runs of them only append empty slices: "QU\r\nJD"
  // becomes "QUJD".
  if (payload.find_first_of(kDropped) != std::string_view::npos) {
    compact.reserve(payload.size());
    for (std::size_t pos = 0; pos < payload.size();) {
      const std::size_t next = std::min(payload.find_first_of(kDropped, pos), payload.size());
      compact.append(payload.substr(pos, next - pos));
      pos = next + 1;
    }
    encoded = compact;
  }
  auto bytes = base64_decode(encoded);
  if (!bytes) {
    return std::unexpected(std::string(kImageBase64DecodeFailedPrefix) + std::string(name) + ": " + bytes.error());
  }
  // "data:image/png;base64," decodes to no bytes and is refused here. The size limit is checked on
  // the decoded bytes, and exactly 32 MiB is still accepted.
  if (bytes->empty()) return std::unexpected(std::string(kImageEmptyPrefix) + std::string(name));
  if (bytes->size() > kMaxRequestImageBytes)
    return std::unexpected(std::string(kImageTooLargePrefix) + std::string(name));

  RequestImage image;
  // Error messages above use the name as supplied; only the stored name falls back to the default.
  image.name = gateway_text::is_blank(name) ? std::string(kDefaultRequestImageName) : std::string(name);
  // Everything between "data:" and the marker is kept: "data:image/png;x=y;base64," gives
  // "image/png;x=y".
  image.mime = std::string(head.substr(kDataPrefix.size()));
  // This stores the view of the payload as received, not `compact`, which is destroyed when the
  // function returns.
  image.base64 = payload;
  image.bytes = std::move(*bytes);
  return image;
}

std::string request_image_data_url(const RequestImage& image) {
  std::string url;
  // The reserve is the exact final length, so the appends below do not reallocate.
  url.reserve(kDataPrefix.size() + image.mime.size() + kBase64Marker.size() + image.base64.size());
  url.append(kDataPrefix).append(image.mime).append(kBase64Marker).append(image.base64);
  return url;
}

std::vector<std::string> collect_reference_data_urls(const std::vector<RequestImage>& images) {
  std::vector<std::string> urls;
  urls.reserve(images.size());
  for (const RequestImage& image : images) urls.push_back(request_image_data_url(image));
  return urls;
}

}  // namespace calvisk
