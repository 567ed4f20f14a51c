#pragma once
// The account service's reply envelope {"success", "data", "message", "error", "detail", "code"}: when a
// reply counts as a success, and the two ways an error text is taken from a failed one.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace calvisk {

// Status 200..299 and "success" not the boolean false.
bool envelope_succeeded(int status, const nlohmann::json& reply);
// "success" not the boolean false (a missing or non-boolean one passes).
bool envelope_success_flag(const nlohmann::json& reply);

// Rule A: the first string among "message", "error", "detail"; the label when none, or when the text
// found is blank.
std::string envelope_error_rule_a(const nlohmann::json& reply, std::string_view label);

// Rule B: "message" when it is a string (even empty), else the fixed text.
std::string envelope_error_rule_b(const nlohmann::json& reply, std::string_view fixed_text);

// The body as JSON whatever the status; otherwise a text naming the unavailable service (502..504),
// an empty body, or a malformed one.
std::expected<nlohmann::json, std::string> parse_account_response_json(std::string_view label, int status,
                                                                        std::string_view body);

}  // namespace calvisk
