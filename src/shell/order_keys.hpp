#pragma once
// What the order keys of the Lane commands are read from: a text argument, or a text member of a record
// argument, as the page wrote it and as the argument readers take it (the last of a repeated key). They
// never fail: a missing or malformed argument gives an empty text, and the body then answers the argument
// error as usual.
#include <string>
#include <string_view>

#include "platform/invoke_payload.hpp"

namespace calvisk {

// The string under `key` of the arguments; empty when absent or not a string.
std::string arg_text(const InvokePayload& args, std::string_view key);

// The string under `key` of the object argument `record`; empty when absent or not a string.
std::string record_text(const InvokePayload& args, std::string_view record, std::string_view key);

// The keys of the modeling project file and of a GLB target name the file the body will write, in the
// normal form of the path it builds (trimmed as the body trims, "a//b/" as "a/b", "//" as "/"), without
// asking the disk. Where that form merges two paths the disk would tell apart ("a/../b" and "b" with a
// linked "a"), the calls only wait for each other.

// The project file of a `request` record: its trimmed outputDir when that is not blank (the project name
// plays no part then), else its cleaned project name under the default save root.
std::string project_file_order(const InvokePayload& args);

// The trimmed targetPath of a `request` record.
std::string glb_target_order(const InvokePayload& args);

}  // namespace calvisk
