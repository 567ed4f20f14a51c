// The arguments of an invocation as the shell hands them on: a JSON value, raw bytes, or, for a large
// message, the JSON text itself, checked whole once and then read key by key. Reading from the text
// builds no document of the parts nobody asks for, and a byte array ("bytes": [103, 108, ...]) is
// decoded from the text straight into bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/text_buffer.hpp"

namespace calvisk {

// One value inside JSON text that JsonArgsText has checked; the text is not owned.
class JsonTextValue {
 public:
  // `text` is exactly one checked value, without surrounding white space.
  explicit JsonTextValue(std::string_view text) : text_(text) {}

  std::string_view text() const { return text_; }
  bool is_object() const { return text_.front() == '{'; }
  bool is_array() const { return text_.front() == '['; }
  bool is_null() const { return text_.front() == 'n'; }

  // The members of an object in the order written, keys decoded; empty for other values.
  std::vector<std::pair<std::string, JsonTextValue>> members() const;
  // The elements of an array in order; empty for other values.
  std::vector<JsonTextValue> elements() const;
  // The value as nlohmann::json::parse gives it: the same integer, unsigned and float kinds, a repeated
  // key keeps its last value.
  nlohmann::json to_json() const;
  // The text of a string value, decoded; nullopt for other values.
  std::optional<std::string> string() const;

 private:
  std::string_view text_;
};

struct JsonByteArray {
  std::vector<std::uint8_t> bytes;  // the first `keep_at_most` elements
  std::size_t count = 0;            // elements in the array
};

// Why a value is no byte array: it is no array, or `element` is not an integer from 0 to 255.
struct JsonByteArrayFailure {
  bool not_an_array = false;
  JsonTextValue element;
};

// An array of integers 0 to 255, decoded from the text into bytes as it is read. Past `keep_at_most`
// elements nothing more is stored, but every element is still checked, so that a bad element is found
// wherever it is while memory stays bounded by the cap.
std::expected<JsonByteArray, JsonByteArrayFailure> decode_json_byte_array(JsonTextValue value,
                                                                          std::size_t keep_at_most);

// The JSON text of an invocation's arguments. Copies share one text.
class JsonArgsText {
 public:
  // Checks the whole text as nlohmann::json::parse would (syntax, UTF-8, escapes, numbers that overflow,
  // trailing text) and nesting no deeper than json_max_depth; the failure is a text saying why.
  static std::expected<JsonArgsText, std::string> from_text(TextBuffer text);
  static std::expected<JsonArgsText, std::string> from_text(std::string_view text) {
    return from_text(TextBuffer(text));
  }

  JsonTextValue value() const;
  std::size_t size() const;
  // The value under `key` of the top-level object (the last one when a key repeats); none when the text
  // is no object or has no such key.
  std::optional<JsonTextValue> member(std::string_view key) const;
  // As nlohmann::json, each converted on first use and kept; usable from one thread at a time or from
  // several (the conversions are locked).
  const nlohmann::json& json() const;
  const nlohmann::json* member_json(std::string_view key) const;

  struct State;

 private:
  explicit JsonArgsText(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The arguments of an invocation: a JSON value, raw bytes when the page passed a byte array, or the
// checked JSON text of a large message.
using InvokePayload = std::variant<nlohmann::json, std::vector<std::uint8_t>, JsonArgsText>;

}  // namespace calvisk
