#pragma once
// The multipart/form-data body of the OpenAI-style image edit route, assembled byte for byte: its texts in
// pieces of their own, the images' bytes as views of the images (never copied into the body).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/request_image.hpp"
#include "net/http_client.hpp"

namespace calvisk {

inline constexpr std::string_view kGptImageBoundaryPrefix = "----brimova-gpt-image-";
inline constexpr std::string_view kMultipartContentTypePrefix = "multipart/form-data; boundary=";
// What a file part declares when the image's MIME text is not a plain "image/<subtype>".
inline constexpr std::string_view kFallbackPartContentType = "application/octet-stream";
inline constexpr std::size_t kMaxGptImageFileParts = 10;

struct EncodedMultipartForm {
  PiecesBody body;           // views the images, which must outlive it
  std::string content_type;  // "multipart/form-data; boundary=" + the boundary (the body's as well)
};

// "----brimova-gpt-image-", the current time in Unix milliseconds, "-" and 32 random hexadecimal digits.
std::string make_gpt_image_boundary();

// Safe inside a quoted header parameter: \ -> \\, " -> \", then CR and LF -> space.
std::string escape_multipart_header_value(std::string_view text);

// The Content-Type of a file part: the MIME text when it is "image/" followed by letters, digits, "+",
// "-" or "." only, else the fallback; so no header can be smuggled in through a MIME text.
std::string_view multipart_part_content_type(std::string_view mime);

void append_multipart_text_part(std::string& body, std::string_view boundary, std::string_view name,
                                std::string_view value);

// Text parts model, prompt, size, quality, output_format and n, then file parts for the first ten
// images under `file_field_name`, then the closing line. The boundary is a parameter so that the bytes
// can be compared exactly; the short form makes a fresh one.
EncodedMultipartForm build_gpt_image_body(std::string_view file_field_name, std::string_view model,
                                          std::string_view prompt, std::string_view size, std::string_view quality,
                                          std::string_view output_format, std::uint64_t image_count,
                                          const std::vector<RequestImage>& images, std::string_view boundary);
EncodedMultipartForm build_gpt_image_body(std::string_view file_field_name, std::string_view model,
                                          std::string_view prompt, std::string_view size, std::string_view quality,
                                          std::string_view output_format, std::uint64_t image_count,
                                          const std::vector<RequestImage>& images);

}  // namespace calvisk
