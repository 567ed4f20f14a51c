/*
 * Builds a multipart/form-data image request: six text fields in fixed order, then one file part
 * per image up to kMaxGptImageFileParts, then the closing delimiter. Header text gathers in a
 * string and is flushed as a piece before each image, whose bytes go to the body through add_view.
 * The result is therefore a sequence of pieces rather than one string. Each boundary combines the
 * current time in milliseconds with random hex.
 */
#include "gateway/multipart_form.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <utility>

#include "core/random.hpp"
#include "core/text.hpp"

namespace calvisk {
namespace {

constexpr std::string_view kCrLf = "\r\n";

bool is_mime_subtype_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// A random part keeps a boundary from being predictable, and so from being planted in a prompt.
std::string random_hex(std::size_t byte_count) {
  // 16 bytes become 32 hex characters. If random_bytes fails, std::random_device fills the bytes
  // instead, each result cut to one char.
  auto bytes = random_bytes(byte_count);
  if (!bytes) {
    // It only has to be unlikely to occur in the body, not secret.
    std::random_device device;
    bytes = std::string(byte_count, '\0');
    for (char& byte : *bytes) byte = static_cast<char>(device());
  }
  std::string out;
  append_hex_lower(*bytes, out);
  return out;
}

void append_boundary_line(std::string& body, std::string_view boundary) {
  body += "--";
  body += boundary;
  body += kCrLf;
}

}  // namespace

std::string make_gpt_image_boundary() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock before the epoch counts as 0, keeping a minus sign out of the boundary.
  return std::string(kGptImageBoundaryPrefix) + std::to_string(millis < 0 ? 0 : millis) + "-" + random_hex(16);
}

// Backslash and double quote are escaped for a quoted header value, and CR or LF becomes a space
// so a value cannot end its header line early.
std::string escape_multipart_header_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\r' || c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Only "image/" with a nonempty subtype made of letters, digits, '+', '-' and '.' is kept.
// "image/svg+xml" passes, while "image/png; q=1", a bare "image/" or "text/plain" get the
// fallback.
std::string_view multipart_part_content_type(std::string_view mime) {
  constexpr std::string_view kImagePrefix = "image/";
  if (!mime.starts_with(kImagePrefix)) return kFallbackPartContentType;
  const std::string_view subtype = mime.substr(kImagePrefix.size());
  if (subtype.empty() || !std::ranges::all_of(subtype, is_mime_subtype_char)) return kFallbackPartContentType;
  return mime;
}

void append_multipart_text_part(std::string& body, std::string_view boundary, std::string_view name,
                                std::string_view value) {
  append_boundary_line(body, boundary);
  body += "Content-Disposition: form-data; name=\"";
  body += escape_multipart_header_value(name);
  body += "\"\r\n\r\n";
  // The field name is escaped, but the value is written as given.
  body += value;
  body += kCrLf;
}

EncodedMultipartForm build_gpt_image_body(std::string_view file_field_name, std::string_view model,
                                          std::string_view prompt, std::string_view size, std::string_view quality,
                                          std::string_view output_format, std::uint64_t image_count,
                                          const std::vector<RequestImage>& images, std::string_view boundary) {
  EncodedMultipartForm form;
  std::string body;  // the text since the last image
  append_multipart_text_part(body, boundary, "model", model);
  append_multipart_text_part(body, boundary, "prompt", prompt);
  append_multipart_text_part(body, boundary, "size", size);
  append_multipart_text_part(body, boundary, "quality", quality);
  append_multipart_text_part(body, boundary, "output_format", output_format);
  append_multipart_text_part(body, boundary, "n", std::to_string(image_count));

  const std::string escaped_field = escape_multipart_header_value(file_field_name);
  for (std::size_t i = 0; i < images.size() && i < kMaxGptImageFileParts; ++i) {
    const RequestImage& image = images[i];
    append_boundary_line(body, boundary);
    body += "Content-Disposition: form-data; name=\"";
    body += escaped_field;
    body += "\"; filename=\"";
    body += escape_multipart_header_value(image.name);
    body += "\"\r\nContent-Type: ";
    body += multipart_part_content_type(image.mime);
    body += "\r\n\r\n";
    // std::exchange hands the header text over as a piece and leaves the buffer empty, so the CRLF
    // closing the image part starts the next run of text.
    form.body.add(std::exchange(body, {}));
    form.body.add_view(image.bytes);
    body += kCrLf;
  }

  body += "--";
  body += boundary;
  body += "--\r\n";
  form.body.add(std::move(body));
  // The same type, boundary included, is stored on both the form and its body.
  form.content_type = std::string(kMultipartContentTypePrefix) + std::string(boundary);
  form.body.content_type = form.content_type;
  return form;
}

EncodedMultipartForm build_gpt_image_body(std::string_view file_field_name, std::string_view model,
                                          std::string_view prompt, std::string_view size, std::string_view quality,
                                          std::string_view output_format, std::uint64_t image_count,
                                          const std::vector<RequestImage>& images) {
  // Each call makes a fresh boundary from the clock and random hex.
  return build_gpt_image_body(file_field_name, model, prompt, size, quality, output_format, image_count, images,
                              make_gpt_image_boundary());
}

}  // namespace calvisk
