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
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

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

template <class R>
std::expected<R, std::string> decode_record(const nlohmann::json& value);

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

template <class R>
struct FieldSpec {
  std::string_view key;
  FieldPresence presence;
  // Decodes a value that is present under the key (or at the field's place in the array form).
  DecodeResult (*decode)(R& record, const nlohmann::json& value);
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
                           }};
}

template <class R>
std::expected<R, std::string> decode_record(const nlohmann::json& value) {
  static_assert(DecodableRecord<R>, "the record needs a RecordSpec field table");
  constexpr auto& fields = RecordSpec<R>::fields;
  constexpr std::size_t field_count = fields.size();
  R record{};

  if (value.is_object()) {
    // nlohmann keeps object members in a std::map, so this walk is in ascending byte order of the keys.
    std::array<bool, field_count> seen{};
    for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
      for (std::size_t i = 0; i < field_count; ++i) {
        if (fields[i].key != key) {
          continue;
        }
        if (auto decoded = fields[i].decode(record, member); !decoded) {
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

  if (value.is_array()) {
    const auto& elements = value.get_ref<const nlohmann::json::array_t&>();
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
      if (auto decoded = fields[i].decode(record, elements[i]); !decoded) {
        return std::unexpected(std::move(decoded.error()));
      }
    }
    if (elements.size() > field_count) {
      return std::unexpected(invalid_length_message(elements.size(), kFewerElementsInArray));
    }
    return record;
  }

  return std::unexpected(invalid_type_message(value, record_expectation(RecordSpec<R>::name)));
}

}  // namespace calvisk
