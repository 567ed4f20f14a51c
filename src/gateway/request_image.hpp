#pragma once
// A reference image of an image request, decoded from the data URL the page sends.
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace calvisk {

inline constexpr std::size_t kMaxRequestImageBytes = 33'554'432;  // 32 MiB
inline constexpr std::string_view kDefaultRequestImageName = "input.png";

inline constexpr std::string_view kImageNotBase64DataUrlPrefix = "图片不是 base64 data url: ";
inline constexpr std::string_view kImageMimeInvalidPrefix = "图片 MIME 类型无效: ";
inline constexpr std::string_view kImageBase64DecodeFailedPrefix = "图片 base64 解码失败 ";
inline constexpr std::string_view kImageEmptyPrefix = "图片内容为空: ";
inline constexpr std::string_view kImageTooLargePrefix = "参考图过大，单张不能超过 32 MB: ";

struct RequestImage {
  std::string name;    // as supplied, or "input.png" when that was blank
  std::string mime;    // the text between "data:" and ";base64,", always starting with "image/"
  // The payload exactly as received, white space included: a view of the data URL it was decoded from,
  // which the caller keeps alive, so that a large reference is never held twice.
  std::string_view base64;
  std::string bytes;   // the decoded content, 1 byte to 32 MiB
  // What `base64` views, when the image holds it itself (the message text it lies in, or the one copy
  // made when its JSON text had escapes); empty when the caller keeps it alive. Copies share it.
  std::shared_ptr<const void> base64_source;
};

// Decodes "data:image/…;base64,…"; errors name the image by the name as supplied. The image's `base64`
// views `data_url`.
std::expected<RequestImage, std::string> decode_image_data_url(std::string_view data_url, std::string_view name);

// "data:" + mime + ";base64," + the payload as received: passed through, not re-encoded.
std::string request_image_data_url(const RequestImage& image);

// The data URLs of all images, in order.
std::vector<std::string> collect_reference_data_urls(const std::vector<RequestImage>& images);

}  // namespace calvisk
