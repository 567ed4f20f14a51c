#pragma once
// Decoding of request records from the parsed argument value. A record is a plain struct plus one
// field table (a RecordSpec specialisation beside the struct): key, presence and member, in
// declaration order. The value kind follows from the member's type:
//
//   std::string               text                  bool            boolean
//   std::uint64_t             unsigned 64-bit       std::int64_t    signed 64-bit
//   std::vector<std::uint8_t> byte array            nlohmann::json  any JSON value (null kept)
//   std::vector<Record>       array of records      std::optional<T> with optional_field: null = none
//
// decode_record<R> accepts an object (keys in ascending byte order, unknown keys skipped, first bad
// value wins, then the first missing required field in declaration order) or an array in field order
// (trailing lists with default may be left off). Failures are the decoding message alone; the argument
// readers wrap it into the command's argument-error text.
//
// A record is decoded the same way from a parsed value or from the checked JSON text of a large
// invocation (JsonTextValue): from text, a byte array is read straight into bytes and every other field
// converts only its own value.
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <limits>
#include <map>

#include <nlohmann/json.hpp>

#include "platform/invoke_payload.hpp"
#include "shell/json_describe.hpp"

namespace calvisk {

using DecodeResult = std::expected<void, std::string>;

enum class FieldPresence {
  required,           // absent: missing field; null: refused unless the kind is any JSON value
  optional,           // absent or null: none
  list_with_default,  // absent: empty list; null: refused
};

// The field table of record R. Each specialisation holds
//   static constexpr std::string_view name;           // as in "struct <name>"
//   static constexpr std::array<FieldSpec<R>, N> fields;  // in declaration order
template <class R>
struct RecordSpec;

template <class R>
concept DecodableRecord = requires {
  { RecordSpec<R>::name } -> std::convertible_to<std::string_view>;
  RecordSpec<R>::fields.size();
};

// Value kinds. Each leaves `out` unspecified on failure.
DecodeResult decode_field_value(const nlohmann::json& value, std::string& out);
DecodeResult decode_field_value(const nlohmann::json& value, bool& out);
DecodeResult decode_field_value(const nlohmann::json& value, std::uint64_t& out);
DecodeResult decode_field_value(const nlohmann::json& value, std::int64_t& out);
DecodeResult decode_field_value(const nlohmann::json& value, nlohmann::json& out);
DecodeResult decode_field_value(const nlohmann::json& value, std::vector<std::uint8_t>& out);

// No limit on the elements a byte array keeps.
inline constexpr std::size_t kAllBytes = std::numeric_limits<std::size_t>::max();

// A byte array that keeps at most `keep_at_most` elements; the elements after that are checked and
// dropped, so that a size check after decoding still sees that the array was too long.
DecodeResult decode_byte_array_value(const nlohmann::json& value, std::vector<std::uint8_t>& out,
                                     std::size_t keep_at_most);
DecodeResult decode_byte_array_text(JsonTextValue value, std::vector<std::uint8_t>& out, std::size_t keep_at_most);

template <class R>
std::expected<R, std::string> decode_record(const nlohmann::json& value);
template <class R>
std::expected<R, std::string> decode_record(JsonTextValue value);

// The same kinds read from checked JSON text.
template <class T>
DecodeResult decode_field_text(JsonTextValue value, T& out) {
  return decode_field_value(value.to_json(), out);
}
inline DecodeResult decode_field_text(JsonTextValue value, std::vector<std::uint8_t>& out) {
  return decode_byte_array_text(value, out, kAllBytes);
}
// Texts and whole values are made from the text at once, without a parsed value in between.
DecodeResult decode_field_text(JsonTextValue value, std::string& out);
DecodeResult decode_field_text(JsonTextValue value, nlohmann::json& out);

template <DecodableRecord R>
DecodeResult decode_field_value(const nlohmann::json& value, R& out) {
  auto decoded = decode_record<R>(value);
  if (!decoded) {
    return std::unexpected(std::move(decoded.error()));
  }
  out = std::move(*decoded);
  return {};
}

template <DecodableRecord R>
DecodeResult decode_field_value(const nlohmann::json& value, std::vector<R>& out) {
  if (!value.is_array()) {
    return std::unexpected(invalid_type_message(value, kWantedSequence));
  }
  out.clear();
  out.reserve(value.size());
  for (const auto& element : value) {
    auto decoded = decode_record<R>(element);
    if (!decoded) {
      return std::unexpected(std::move(decoded.error()));
    }
    out.push_back(std::move(*decoded));
  }
  return {};
}

template <DecodableRecord R>
DecodeResult decode_field_text(JsonTextValue value, R& out) {
  auto decoded = decode_record<R>(value);
  if (!decoded) {
    return std::unexpected(std::move(decoded.error()));
  }
  out = std::move(*decoded);
  return {};
}

template <DecodableRecord R>
DecodeResult decode_field_text(JsonTextValue value, std::vector<R>& out) {
  if (!value.is_array()) {
    return std::unexpected(invalid_type_message(value.to_json(), kWantedSequence));
  }
  out.clear();
  for (const auto& element : value.elements()) {
    auto decoded = decode_record<R>(element);
    if (!decoded) {
      return std::unexpected(std::move(decoded.error()));
    }
    out.push_back(std::move(*decoded));
  }
  return {};
}

template <class R>
struct FieldSpec {
  std::string_view key;
  FieldPresence presence;
  // Decodes a value that is present under the key (or at the field's place in the array form).
  DecodeResult (*decode)(R& record, const nlohmann::json& value);
  // The same from checked JSON text.
  DecodeResult (*decode_text)(R& record, JsonTextValue value);
};

namespace record_detail {

template <class P>
struct MemberOf;
template <class C, class M>
struct MemberOf<M C::*> {
  using Record = C;
  using Value = M;
};

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <class T>
inline constexpr bool is_vector = false;
template <class T>
inline constexpr bool is_vector<std::vector<T>> = true;

}  // namespace record_detail

template <auto Member>
constexpr auto required_field(std::string_view key) {
  using Traits = record_detail::MemberOf<decltype(Member)>;
  using Record = typename Traits::Record;
  static_assert(!record_detail::is_optional<typename Traits::Value>, "use optional_field");
  return FieldSpec<Record>{key, FieldPresence::required,
                           [](Record& record, const nlohmann::json& value) -> DecodeResult {
                             return decode_field_value(value, record.*Member);
                           },
                           [](Record& record, JsonTextValue value) -> DecodeResult {
                             return decode_field_text(value, record.*Member);
                           }};
}

// A required byte array that keeps at most KeepAtMost elements (see decode_byte_array_value): a large
// byte field stays bounded in memory however long the page's array is.
template <auto Member, std::size_t KeepAtMost>
constexpr auto required_byte_array_field(std::string_view key) {
  using Traits = record_detail::MemberOf<decltype(Member)>;
  using Record = typename Traits::Record;
  static_assert(std::is_same_v<typename Traits::Value, std::vector<std::uint8_t>>, "a byte array field");
  return FieldSpec<Record>{key, FieldPresence::required,
                           [](Record& record, const nlohmann::json& value) -> DecodeResult {
                             return decode_byte_array_value(value, record.*Member, KeepAtMost);
                           },
                           [](Record& record, JsonTextValue value) -> DecodeResult {
                             return decode_byte_array_text(value, record.*Member, KeepAtMost);
                           }};
}

template <auto Member>
constexpr auto optional_field(std::string_view key) {
  using Traits = record_detail::MemberOf<decltype(Member)>;
  using Record = typename Traits::Record;
  using Value = typename Traits::Value;
  static_assert(record_detail::is_optional<Value>, "an optional field needs a std::optional member");
  return FieldSpec<Record>{key, FieldPresence::optional,
                           [](Record& record, const nlohmann::json& value) -> DecodeResult {
                             if (value.is_null()) {
                               (record.*Member).reset();
                               return {};
                             }
                             typename Value::value_type inner{};
                             if (auto decoded = decode_field_value(value, inner); !decoded) {
                               return decoded;
                             }
                             record.*Member = std::move(inner);
                             return {};
                           },
                           [](Record& record, JsonTextValue value) -> DecodeResult {
                             if (value.is_null()) {
                               (record.*Member).reset();
                               return {};
                             }
                             typename Value::value_type inner{};
                             if (auto decoded = decode_field_text(value, inner); !decoded) {
                               return decoded;
                             }
                             record.*Member = std::move(inner);
                             return {};
                           }};
}

template <auto Member>
constexpr auto list_field(std::string_view key) {
  using Traits = record_detail::MemberOf<decltype(Member)>;
  using Record = typename Traits::Record;
  static_assert(record_detail::is_vector<typename Traits::Value>, "a list field needs a std::vector member");
  return FieldSpec<Record>{key, FieldPresence::list_with_default,
                           [](Record& record, const nlohmann::json& value) -> DecodeResult {
                             return decode_field_value(value, record.*Member);
                           },
                           [](Record& record, JsonTextValue value) -> DecodeResult {
                             return decode_field_text(value, record.*Member);
                           }};
}

namespace record_detail {

// The two sources a record is decoded from, with the same walk over each.
struct JsonSource {
  using Value = const nlohmann::json&;
  static bool is_object(Value v) { return v.is_object(); }
  static bool is_array(Value v) { return v.is_array(); }
  static const nlohmann::json& describe(Value v) { return v; }
  // nlohmann keeps object members in a std::map: its walk is in ascending byte order of the keys.
  static const nlohmann::json::object_t& members(Value v) { return v.get_ref<const nlohmann::json::object_t&>(); }
  static const nlohmann::json::array_t& elements(Value v) { return v.get_ref<const nlohmann::json::array_t&>(); }
  template <class R>
  static DecodeResult decode(const FieldSpec<R>& field, R& record, Value v) {
    return field.decode(record, v);
  }
};

struct TextSource {
  using Value = JsonTextValue;
  static bool is_object(Value v) { return v.is_object(); }
  static bool is_array(Value v) { return v.is_array(); }
  static nlohmann::json describe(Value v) { return v.to_json(); }
  // As a parsed object would hold them: in ascending byte order, a repeated key with its last value.
  static std::map<std::string, JsonTextValue> members(Value v) {
    std::map<std::string, JsonTextValue> out;
    for (auto& [key, member] : v.members()) out.insert_or_assign(std::move(key), member);
    return out;
  }
  static std::vector<JsonTextValue> elements(Value v) { return v.elements(); }
  template <class R>
  static DecodeResult decode(const FieldSpec<R>& field, R& record, Value v) {
    return field.decode_text(record, v);
  }
};

template <class R, class Source>
std::expected<R, std::string> decode_record_from(typename Source::Value value) {
  static_assert(DecodableRecord<R>, "the record needs a RecordSpec field table");
  constexpr auto& fields = RecordSpec<R>::fields;
  constexpr std::size_t field_count = fields.size();
  R record{};

  if (Source::is_object(value)) {
    std::array<bool, field_count> seen{};
    for (const auto& [key, member] : Source::members(value)) {
      for (std::size_t i = 0; i < field_count; ++i) {
        if (fields[i].key != key) {
          continue;
        }
        if (auto decoded = Source::decode(fields[i], record, member); !decoded) {
          return std::unexpected(std::move(decoded.error()));
        }
        seen[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < field_count; ++i) {
      if (!seen[i] && fields[i].presence == FieldPresence::required) {
        return std::unexpected(missing_field_message(fields[i].key));
      }
    }
    return record;
  }

  if (Source::is_array(value)) {
    const auto& elements = Source::elements(value);
    for (std::size_t i = 0; i < field_count; ++i) {
      if (i >= elements.size()) {
        for (std::size_t rest = i; rest < field_count; ++rest) {
          if (fields[rest].presence != FieldPresence::list_with_default) {
            return std::unexpected(
                invalid_length_message(elements.size(), record_element_count(RecordSpec<R>::name, field_count)));
          }
        }
        break;
      }
      if (auto decoded = Source::decode(fields[i], record, elements[i]); !decoded) {
        return std::unexpected(std::move(decoded.error()));
      }
    }
    if (elements.size() > field_count) {
      return std::unexpected(invalid_length_message(elements.size(), kFewerElementsInArray));
    }
    return record;
  }

  return std::unexpected(invalid_type_message(Source::describe(value), record_expectation(RecordSpec<R>::name)));
}

}  // namespace record_detail

template <class R>
std::expected<R, std::string> decode_record(const nlohmann::json& value) {
  return record_detail::decode_record_from<R, record_detail::JsonSource>(value);
}

template <class R>
std::expected<R, std::string> decode_record(JsonTextValue value) {
  return record_detail::decode_record_from<R, record_detail::TextSource>(value);
}

}  // namespace calvisk
