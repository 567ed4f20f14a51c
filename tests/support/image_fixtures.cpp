/*
 * Builds byte-exact test images and the JSON or event-stream bodies that mocked image providers
 * send. test_image starts each image with its kind's fixed header from header_of and pads it with
 * a seeded pseudo-random block, so sizes are exact and seeds tell same-size images apart. data_url
 * and base64_encode feed every reply builder that embeds images.
 */
#include "support/image_fixtures.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "support/account_service.hpp"

namespace calvisk::test {
namespace {

using nlohmann::json;

// A 1x1 PNG; bytes after its IEND chunk are ignored by decoders.
constexpr unsigned char kPng1x1[] = {
    0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00,
    0x0D, 0x49, 0x44, 0x41, 0x54, 0x78, 0xDA, 0x63, 0x64, 0xF8, 0xCF, 0x50, 0x0F, 0x00, 0x03, 0x86, 0x01, 0x80,
    0x5A, 0x34, 0x7D, 0x6B, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

// Returns the fixed leading bytes for a kind; the explicit lengths keep embedded zero bytes that a
// plain C-string conversion would cut short.
std::string header_of(ImageKind kind) {
  switch (kind) {
    case ImageKind::Png: return std::string(reinterpret_cast<const char*>(kPng1x1), sizeof kPng1x1);
    case ImageKind::Jpeg: return std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20);
    case ImageKind::Webp: return std::string("RIFF\x00\x00\x00\x00WEBPVP8L", 16);
    case ImageKind::Gif: return std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00", 13);
  }
  // Reached only for a value outside the four enumerators, giving an empty header.
  return {};
}

}  // namespace

std::string_view image_mime(ImageKind kind) {
  switch (kind) {
    case ImageKind::Png: return "image/png";
    case ImageKind::Jpeg: return "image/jpeg";
    case ImageKind::Webp: return "image/webp";
    case ImageKind::Gif: return "image/gif";
  }
  return "";
}

std::string test_image(ImageKind kind, std::size_t size, std::uint32_t seed) {
  std::string bytes = header_of(kind);
  // A size equal to the header returns the header alone, since the padding loop below never runs.
  if (size < bytes.size()) throw std::invalid_argument("test_image: smaller than the header");
  // A block of 4 KiB that depends on the seed, repeated: quick to make at any size.
  std::string block(4096, '\0');
  // Seeds a xorshift state that the loop steps once per byte, keeping its low eight bits.
  std::uint32_t state = seed * 2654435761u + 0x9E3779B9u;
  for (char& c : block) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    c = static_cast<char>(state & 0xFF);
  }
  bytes.reserve(size);
  while (bytes.size() < size) bytes.append(block, 0, std::min(block.size(), size - bytes.size()));
  return bytes;
}

std::string png_image(std::size_t size, std::uint32_t seed) { return test_image(ImageKind::Png, size, seed); }

std::string svg_image(std::size_t size) {
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"64\" viewBox=\"0 0 64 64\">\n"
      "<rect width=\"64\" height=\"64\" fill=\"#d9c7a7\"/>\n<!-- ";
  const std::string tail = " -->\n</svg>\n";
  if (size < head.size() + tail.size()) throw std::invalid_argument("svg_image: smaller than a document");
  // The filler is 'x' characters inside an XML comment opened at the end of head, so the document
  // stays well formed at any allowed size.
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

std::string data_url(std::string_view mime, std::string_view bytes) {
  return "data:" + std::string(mime) + ";base64," + base64_encode(bytes);
}

json reference_image(std::string_view name, std::string_view mime, std::string_view bytes) {
  return {{"dataUrl", data_url(mime, bytes)}, {"name", name}};
}

json b64_json_reply(const std::vector<std::string>& images) {
  json data = json::array();
  for (const auto& image : images) data.push_back({{"b64_json", base64_encode(image)}});
  // The created value is fixed at 1; an empty list still yields an empty data array.
  return {{"created", 1}, {"data", std::move(data)}};
}

json url_reply(const std::vector<std::string>& urls) {
  json data = json::array();
  for (const auto& url : urls) data.push_back({{"url", url}});
  return {{"created", 1}, {"data", std::move(data)}};
}

json gemini_inline_reply(const std::vector<std::string>& pngs) {
  json parts = json::array({{{"text", "这是生成的客厅"}}});
  // One text part comes first, then one inlineData part per image, always labelled image/png.
  for (const auto& png : pngs) parts.push_back({{"inlineData", {{"data", base64_encode(png)}, {"mimeType", "image/png"}}}});
  return {{"candidates", json::array({{{"content", {{"parts", std::move(parts)}, {"role", "model"}}}}})}};
}

json chat_data_url_reply(const std::vector<std::string>& pngs) {
  std::string content = "效果图如下：";
  // Each image becomes a markdown image link on its own line after the fixed leading text.
  for (const auto& png : pngs) content += "\n![render](" + data_url("image/png", png) + ")";
  return {{"choices", json::array({{{"index", 0}, {"message", {{"content", content}, {"role", "assistant"}}}}})}};
}

Reply event_stream_image_reply(const std::string& png) {
  const std::string content = "![render](" + data_url("image/png", png) + ")";
  auto event = [](const std::string& piece) {
    return "data: " + json_compact(json{{"choices", json::array({{{"delta", {{"content", piece}}}}})}}) + "\n\n";
  };
  // Splitting the content in two means the data URL is whole only once both deltas are joined; 101
  // characters split into 50 and 51.
  const std::size_t half = content.size() / 2;
  // A comment line leads the stream and the [DONE] sentinel ends it, after the two delta events.
  const std::string stream = ": keep-alive\n\n" + event(content.substr(0, half)) + event(content.substr(half)) +
                             "data: [DONE]\n\n";
  return Reply{.content_type = "text/event-stream", .stream = Stream::pieces_of(stream, 4096)};
}

Reply invalid_url_reply(std::string_view path) {
  return json_reply(404, {{"error",
                           {{"message", "Invalid URL (POST " + std::string(path) + ")"},
                            {"type", "invalid_request_error"}}}});
}

}  // namespace calvisk::test
