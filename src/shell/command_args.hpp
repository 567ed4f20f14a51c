#pragma once
// Reading a command's named arguments from its invocation payload, as the shell delivers it. Every reader
// takes the command name, the key and the payload, and answers the value or the full argument-error text
// ("invalid args `KEY` for command `NAME`: CAUSE"), which the dispatcher sends back unchanged.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"
#include "shell/record_decoding.hpp"

namespace calvisk {

// The JSON value of a payload, or nullptr for a byte payload (which no command accepts as arguments).
// A payload built by default is JSON null, the same as a call without an argument object. The checked
// text of a large message is converted whole for this: the readers below convert only what they read.
const nlohmann::json* payload_json(const InvokePayload& payload);

// An argument that cannot be read or decoded.
struct CommandArgumentError {
  std::string command;
  std::string key;
  std::string cause;

  // "command NAME missing required key KEY": the key is absent, or the payload is not an object.
  static CommandArgumentError missing_key(std::string_view command, std::string_view key);
  // "command NAME expected a value for key KEY but the IPC call used a bytes payload"
  static CommandArgumentError bytes_payload(std::string_view command, std::string_view key);

  // "invalid args `KEY` for command `NAME`: CAUSE"
  std::string text() const;
};

// The value under `key`; fails on a byte payload or when the key is absent (also when the payload is
// not an object). Never answers nullptr.
std::expected<const nlohmann::json*, std::string> read_command_arg(std::string_view command, std::string_view key,
                                                                   const InvokePayload& payload);
// As read_command_arg for the optional kinds: absent and null both answer nullptr. A byte payload
// still fails.
std::expected<const nlohmann::json*, std::string> read_optional_command_arg(std::string_view command,
                                                                            std::string_view key,
                                                                            const InvokePayload& payload);

std::expected<std::string, std::string> read_text_arg(std::string_view command, std::string_view key,
                                                      const InvokePayload& payload);
std::expected<std::optional<std::string>, std::string> read_optional_text_arg(std::string_view command,
                                                                              std::string_view key,
                                                                              const InvokePayload& payload);
std::expected<bool, std::string> read_bool_arg(std::string_view command, std::string_view key,
                                               const InvokePayload& payload);
// A whole number >= 0 written without fraction or exponent; 2.0, 1e2 and negatives are refused.
std::expected<std::optional<std::uint64_t>, std::string> read_optional_u64_arg(std::string_view command,
                                                                               std::string_view key,
                                                                               const InvokePayload& payload);
// Any JSON value, null included; only an absent key fails.
std::expected<nlohmann::json, std::string> read_json_arg(std::string_view command, std::string_view key,
                                                         const InvokePayload& payload);
// Any JSON value; absent and null are none.
std::expected<std::optional<nlohmann::json>, std::string> read_optional_json_arg(std::string_view command,
                                                                                 std::string_view key,
                                                                                 const InvokePayload& payload);
// An array whose every element is a string (the image paths of the local-image reads).
std::expected<std::vector<std::string>, std::string> read_text_list_arg(std::string_view command,
                                                                        std::string_view key,
                                                                        const InvokePayload& payload);
// An array of any JSON values (the history references to resolve).
std::expected<std::vector<nlohmann::json>, std::string> read_reference_list_arg(std::string_view command,
                                                                                std::string_view key,
                                                                                const InvokePayload& payload);

// An array of integers 0 to 255 as bytes, keeping at most `keep_at_most` of them (the rest are checked
// and dropped, so that a size check afterwards still sees the array was too long). From the text of a
// large message the array is decoded as it is read, without a parsed array in between.
std::expected<std::vector<std::uint8_t>, std::string> read_byte_array_arg(
    std::string_view command, std::string_view key, const InvokePayload& payload,
    std::size_t keep_at_most = kAllBytes);

// The member `key` of a large message's text: none for the other payload kinds (read them as JSON);
// fails on a byte payload and when the key is absent.
std::expected<std::optional<JsonTextValue>, std::string> find_text_arg(std::string_view command, std::string_view key,
                                                                       const InvokePayload& payload);

// The value under `key` decoded as request record R; the per-record readers are this with R fixed.
template <class R>
std::expected<R, std::string> read_record_arg(std::string_view command, std::string_view key,
                                              const InvokePayload& payload) {
  auto text = find_text_arg(command, key, payload);
  if (!text) {
    return std::unexpected(std::move(text.error()));
  }
  if (*text) {
    auto record = decode_record<R>(**text);
    if (!record) {
      return std::unexpected(
          CommandArgumentError{std::string(command), std::string(key), std::move(record.error())}.text());
    }
    return record;
  }
  auto value = read_command_arg(command, key, payload);
  if (!value) {
    return std::unexpected(std::move(value.error()));
  }
  auto record = decode_record<R>(**value);
  if (!record) {
    return std::unexpected(
        CommandArgumentError{std::string(command), std::string(key), std::move(record.error())}.text());
  }
  return record;
}

}  // namespace calvisk
