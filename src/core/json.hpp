#pragma once
// JSON text in and out, over nlohmann::json.
//
// Output: keys as the value holds them (byte order for nlohmann::json, insertion order for ordered_json),
// non-ASCII written raw, and any invalid UTF-8 inside strings written as U+FFFD instead of failing.
// Input: never throws; nesting deeper than json_max_depth is refused before parsing so that hostile input
// cannot exhaust the stack. A text that begins with a UTF-8 byte-order mark is not JSON, nor one holding a raw
// NUL byte (nlohmann would take one outside a string as the end of the text). A key written twice
// in one object keeps its first place and its last value, unless the caller asks for it to be refused.
// Documents that can be large are read by core/json_large.hpp, which accepts and refuses exactly the same.
#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace calvisk {

inline constexpr std::size_t json_max_depth = 512;
// Why input nested deeper than json_max_depth is refused; other readers with their own depth guard say the same.
inline constexpr std::string_view kJsonTooDeepText = "JSON nesting is deeper than 512 levels";
static_assert(json_max_depth == 512, "keep kJsonTooDeepText in step");
inline constexpr std::string_view kJsonByteOrderMarkText = "JSON text must not begin with a UTF-8 byte-order mark";
inline constexpr std::string_view kJsonNulByteText = "JSON text must not contain a NUL byte";
// Followed by a blank and the key between backquotes: "duplicate field `apiKey`".
inline constexpr std::string_view kJsonDuplicateFieldText = "duplicate field";

struct JsonReadOptions {
  // A key written twice in one object (at any depth) fails the whole text with kJsonDuplicateFieldText.
  bool refuse_duplicate_keys = false;
};

// The member `key` of an object, or null when `value` is no object or has no such member.
const nlohmann::json* json_member(const nlohmann::json& value, std::string_view key);

std::string json_compact(const nlohmann::json& value);
std::string json_compact(const nlohmann::ordered_json& value);

// Two-space indent, no final newline.
std::string json_pretty(const nlohmann::json& value);
std::string json_pretty(const nlohmann::ordered_json& value);

std::expected<nlohmann::json, std::string> json_parse(std::string_view text, JsonReadOptions options = {});
std::expected<nlohmann::ordered_json, std::string> json_parse_ordered(std::string_view text,
                                                                      JsonReadOptions options = {});

// Whether json_parse accepts `text`, and if not, the very text it fails with; no value is built.
std::expected<void, std::string> json_validate(std::string_view text, JsonReadOptions options = {});

}  // namespace calvisk
