// The text in which answers and event payloads travel to the pages: compact JSON exactly as nlohmann's
// dump writes it (members in the value's own order, non-ASCII raw, invalid UTF-8 as U+FFFD), but written
// without recursion, so that no nesting depth can exhaust the stack, and with long strings copied in runs.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace calvisk {

std::string answer_json_text(const nlohmann::ordered_json& value);
std::string answer_json_text(const nlohmann::json& value);

// `text` (valid UTF-8) as a JavaScript string literal in double quotes, for a script that hands the text
// to JSON.parse: no value of the answer is ever written as script source.
std::string js_string_literal(std::string_view text);

}  // namespace calvisk
