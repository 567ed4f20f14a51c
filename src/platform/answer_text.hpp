// The text in which answers and event payloads travel to the pages: compact JSON exactly as nlohmann's
// dump writes it (members in the value's own order, non-ASCII raw, invalid UTF-8 as U+FFFD), but written
// without recursion, so that no nesting depth can exhaust the stack, and with long strings copied in runs.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace calvisk {

std::string answer_json_text(const nlohmann::ordered_json& value);
std::string answer_json_text(const nlohmann::json& value);
// The same writer with two spaces per level, byte for byte what dump(2) writes (for any value read from
// JSON text): the form of pretty files.
std::string pretty_json_text(const nlohmann::json& value);
// Its length, counted without writing it.
std::size_t pretty_json_size(const nlohmann::json& value);
// The same text handed to `sink` in order, in pieces valid only during the call: long runs of a string
// straight from the value, the rest gathered in a buffer. A sink that returns false gets nothing more,
// and the write gives false.
using JsonTextSink = std::function<bool(std::string_view)>;
bool write_pretty_json(const nlohmann::json& value, const JsonTextSink& sink);

// `text` (valid UTF-8) as a JavaScript string literal in double quotes, for a script that hands the text
// to JSON.parse: no value of the answer is ever written as script source.
std::string js_string_literal(std::string_view text);

}  // namespace calvisk
