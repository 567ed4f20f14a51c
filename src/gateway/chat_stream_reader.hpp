#pragma once
// Reads a finished reply body from its temporary file: either one JSON document or an event stream of
// chat-completion chunks, which is folded into one JSON value. The file is read through small buffers,
// never loaded whole; nesting is bounded and every walk over a parsed value is iterative, so a hostile
// body cannot exhaust the stack.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace calvisk {

// Whether the value holds image output anywhere: an image key ("b64_json", "inlineData", ...) as a
// member name at any depth, or a text that carries a data:image/ address or starts with http(s)://.
bool json_has_image_payload(const nlohmann::json& value);

// The body as one JSON value: the document itself, or for an event stream the JSON its collected
// "content" texts spell, its only image event, its last event, or {"finalEvent", "streamEvents",
// "streamText"}. Failures of the body are class-coded by status ("RESULT_RECEIVE_FAILED" for 2xx, else
// "GENERATION_FATAL"); failures to open or rewind the file are not.
std::expected<nlohmann::json, std::string> read_chat_event_stream(std::string_view endpoint, std::uint16_t status,
                                                                  const nlohmann::json& header_summary,
                                                                  const std::filesystem::path& body_file);

}  // namespace calvisk
