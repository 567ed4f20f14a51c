#pragma once
// Images and provider replies for the image generation tests: encoded images of the four kinds the
// client accepts (a real signature and header, padded to the size asked for, so that two images of one
// size differ by their seed), data URLs, and the reply shapes the gateway's providers answer with.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_server.hpp"

namespace calvisk::test {

enum class ImageKind { Png, Jpeg, Webp, Gif };

std::string_view image_mime(ImageKind kind);
// An image of exactly `size` bytes (at least the kind's header) whose padding depends on `seed`.
std::string test_image(ImageKind kind, std::size_t size, std::uint32_t seed = 0);
std::string png_image(std::size_t size, std::uint32_t seed = 0);
// An SVG document of exactly `size` bytes (at least 200): text, with no signature the client knows.
std::string svg_image(std::size_t size);

std::string data_url(std::string_view mime, std::string_view bytes);
// An element of a request's "images": {"name", "dataUrl"}.
nlohmann::json reference_image(std::string_view name, std::string_view mime, std::string_view bytes);

// {"created": 1, "data": [{"b64_json": ...}, ...]}
nlohmann::json b64_json_reply(const std::vector<std::string>& images);
// {"created": 1, "data": [{"url": ...}, ...]}
nlohmann::json url_reply(const std::vector<std::string>& urls);
// Gemini-style: candidates[0].content.parts = [{text}, {inlineData: {mimeType, data}} ...]
nlohmann::json gemini_inline_reply(const std::vector<std::string>& pngs);
// A chat completion whose message content is markdown holding data URLs.
nlohmann::json chat_data_url_reply(const std::vector<std::string>& pngs);
// An event stream whose deltas spell a message content holding a data URL, in small writes.
Reply event_stream_image_reply(const std::string& png);

// The gateway's refusal of an address it does not serve: 404 with "Invalid URL" in its message.
Reply invalid_url_reply(std::string_view path);

}  // namespace calvisk::test
