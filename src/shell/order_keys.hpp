#pragma once
// What the order keys of the Lane commands are read from: a text argument, or a text member of a record
// argument, as the page wrote it. They never fail: a missing or malformed argument gives an empty text,
// and the body then answers the argument error as usual.
#include <string>
#include <string_view>

#include "platform/invoke_payload.hpp"

namespace calvisk {

// The string under `key` of the arguments; empty when absent or not a string.
std::string arg_text(const InvokePayload& args, std::string_view key);

// The string under `key` of the object argument `record`; empty when absent or not a string.
std::string record_text(const InvokePayload& args, std::string_view record, std::string_view key);

}  // namespace calvisk
