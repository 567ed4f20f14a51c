#pragma once
// JSON text in and out, over nlohmann::json.
//
// Output: keys as the value holds them (byte order for nlohmann::json, insertion order for ordered_json),
// non-ASCII written raw, and any invalid UTF-8 inside strings written as U+FFFD instead of failing.
// Input: never throws; nesting deeper than json_max_depth is refused before parsing so that hostile input
// cannot exhaust the stack.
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

std::string json_compact(const nlohmann::json& value);
std::string json_compact(const nlohmann::ordered_json& value);

// Two-space indent, no final newline.
std::string json_pretty(const nlohmann::json& value);
std::string json_pretty(const nlohmann::ordered_json& value);

std::expected<nlohmann::json, std::string> json_parse(std::string_view text);
std::expected<nlohmann::ordered_json, std::string> json_parse_ordered(std::string_view text);

}  // namespace calvisk
