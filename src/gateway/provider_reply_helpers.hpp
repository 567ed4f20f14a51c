#pragma once
// Helpers that every provider call uses to read replies and to describe failures in one shape.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace calvisk {

inline constexpr std::string_view kTruncationMarker = "\n...[响应内容已截断]";
inline constexpr std::size_t kResponsePreviewChars = 3000;
inline constexpr std::string_view kReplyNotJsonPrefix = "NewAPI 响应不是可解析 JSON：endpoint=";

// One reply header as received: name (any case) and value bytes.
using ResponseHeaderField = std::pair<std::string, std::string>;

// Compact JSON text: no spaces, object keys in byte order, non-ASCII written raw (invalid UTF-8 in a
// string is replaced rather than thrown over).
std::string compact_json_text(const nlohmann::json& value);

// The first `limit` characters, with the truncation marker appended when anything was cut.
std::string truncate_response_text(std::string_view text, std::size_t limit);

// {"cf-ray", "content-encoding", "content-length", "content-type", "x-request-id"}, those present, first
// value of each; a value with a byte outside tab and 32-126 becomes "". Credentials (authorization,
// DPoP, cookies) never appear, as only these five names are read.
nlohmann::json summarize_response_headers(std::span<const ResponseHeaderField> headers);

// The body as one JSON value, or the "NewAPI 响应不是可解析 JSON：…" text describing the reply.
std::expected<nlohmann::json, std::string> parse_provider_json_reply(std::string_view endpoint, std::uint16_t status,
                                                                     const nlohmann::json& header_summary,
                                                                     std::string_view body);

// The same reading under the name the video and image commands call it by.
std::expected<nlohmann::json, std::string> describe_provider_http_error(std::string_view endpoint, std::uint16_t status,
                                                                        const nlohmann::json& header_summary,
                                                                        std::string_view body);

// The first string of "message", "error", "detail", "error"/"message"; the fallback when none is found
// or the one found is blank.
std::string extract_error_message(const nlohmann::json& value, std::string_view fallback);

// The first string among "mimeType", "mime_type", "contentType", "content_type", when it is an image
// type (case kept); none otherwise.
std::optional<std::string> read_mime_type_field(const nlohmann::json& value);

// An address as text for messages, with the value of every "key" query parameter masked, so that an
// API key carried in a query (the Gemini route) is never quoted.
std::string redact_address_key(std::string_view address);

}  // namespace calvisk
