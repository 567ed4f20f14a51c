#pragma once
// The words in which argument and record failures describe a JSON value ("found") and what was asked
// for ("wanted"), and the decoding messages built from them. The pages show these texts verbatim, so
// they are fixed here once.
//
// Values come from nlohmann::json::parse, which keeps a number written without fraction or exponent as
// an integer (unsigned when >= 0, signed when negative) and every other number (5.0, 1e2, and integers
// beyond the 64-bit ranges) as a float. Which of the two a number is decides integer versus
// floating point below, so a page's 5.0 is never taken for 5.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace calvisk {

// Wanted words for the value kinds.
inline constexpr std::string_view kWantedText = "a string";
inline constexpr std::string_view kWantedBoolean = "a boolean";
inline constexpr std::string_view kWantedU64 = "u64";
inline constexpr std::string_view kWantedI64 = "i64";
inline constexpr std::string_view kWantedU8 = "u8";
inline constexpr std::string_view kWantedSequence = "a sequence";

// Expected part of the message for an array with more elements than the record has fields.
inline constexpr std::string_view kFewerElementsInArray = "fewer elements in array";

// "null", "boolean `true`", "integer `-1`", "floating point `5.0`", "string \"a\\\"b\"", "sequence", "map".
std::string describe_found(const nlohmann::json& value);

// A float as the found text shows it: shortest digits that read back to the same double, written out
// without an exponent, and always with a decimal point ("5.0", "100.0", "1.5", "0.001").
std::string format_found_float(double value);

// Text between double quotes, with \" \\ \t \r \n \0 escaped and other control characters as \u{hex}.
std::string quote_found_text(std::string_view text);

// "invalid type: <found>, expected <wanted>"
std::string invalid_type_message(const nlohmann::json& found, std::string_view wanted);
// "invalid value: <found>, expected <wanted>"
std::string invalid_value_message(const nlohmann::json& found, std::string_view wanted);
// "missing field `<key>`"
std::string missing_field_message(std::string_view key);
// "invalid length <count>, expected <expected>"
std::string invalid_length_message(std::size_t count, std::string_view expected);

// "struct <name>": what a record is called when a value of another type stands in its place.
std::string record_expectation(std::string_view record_name);
// "struct <name> with <n> elements" ("1 element" for a record of one field).
std::string record_element_count(std::string_view record_name, std::size_t field_count);

}  // namespace calvisk
