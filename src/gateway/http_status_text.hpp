#pragma once
// The text form of an HTTP status in messages: "429 Too Many Requests"; a code without a standard
// reason phrase is followed by "<unknown status code>".
#include <cstdint>
#include <string>
#include <string_view>

namespace calvisk {

inline constexpr std::string_view kUnknownStatusReason = "<unknown status code>";

// The standard reason phrase, or empty when the code has none.
std::string_view http_status_reason(std::uint16_t status);

std::string http_status_text(std::uint16_t status);

}  // namespace calvisk
