#pragma once
// Reading JSON documents that can be large: gateway replies (up to 256 MiB, mostly one base64 string), CAD
// documents and project files.
//
// It accepts exactly what json_parse accepts, builds the same value (integer, unsigned and float kinds,
// the depth limit, a repeated key keeping its first place and its last value) and fails with the same
// texts. simdjson's structural indexer finds the document's structure and checks its UTF-8 in one
// vectorised pass; the value is then built straight from the text, so a long string is copied once, from
// the text into the value. nlohmann::json stays the value type every caller works with.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace calvisk {

std::expected<nlohmann::json, std::string> json_parse_large(std::string_view text, JsonReadOptions options = {});
std::expected<nlohmann::ordered_json, std::string> json_parse_large_ordered(std::string_view text,
                                                                            JsonReadOptions options = {});

struct JsonFileOptions {
  JsonReadOptions json{};
  // A file holding more bytes fails as TooLarge without being parsed; exactly max_bytes is read.
  std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max();
  // The file is written by no other process (a reply body in our private temporary folder): it is mapped
  // rather than read, and the memory behind a long string is handed back as the string is taken out.
  bool private_file = false;
};

enum class JsonFileFailureKind {
  Unreadable,  // text: the system's error text
  TooLarge,    // text: empty; the caller words it with its limit
  NotJson,     // text: what json_parse says of the bytes
};

struct JsonFileFailure {
  JsonFileFailureKind kind = JsonFileFailureKind::NotJson;
  std::string text;
};

std::expected<nlohmann::json, JsonFileFailure> json_read_file(const std::filesystem::path& path,
                                                              const JsonFileOptions& options = {});
// The whole file open on `fd`, from its start whatever the descriptor's position (a pipe: what is left to
// read); `fd` stays open.
std::expected<nlohmann::json, JsonFileFailure> json_read_file(int fd, const JsonFileOptions& options = {});

}  // namespace calvisk
