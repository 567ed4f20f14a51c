/*
 * Converts one JSON value into the C++ field type a request record holds. A wrong kind is reported
 * with invalid_type_message, and a number of the right kind but out of range with
 * invalid_value_message. The parsed-value overloads check nlohmann's kind flags before reading.
 * The text overloads read a JsonTextValue straight into the target, and byte arrays go through
 * decode_json_byte_array, whose errors map back to the same two messages.
 */
#include "shell/record_decoding.hpp"

#include <algorithm>
#include <limits>

namespace calvisk {

// Only a JSON string is accepted; a number or null is never turned into text.
DecodeResult decode_field_value(const nlohmann::json& value, std::string& out) {
  if (!value.is_string()) {
    return std::unexpected(invalid_type_message(value, kWantedText));
  }
  out = value.get_ref<const std::string&>();
  return {};
}

DecodeResult decode_field_value(const nlohmann::json& value, bool& out) {
  if (!value.is_boolean()) {
    return std::unexpected(invalid_type_message(value, kWantedBoolean));
  }
  out = value.get<bool>();
  return {};
}

// Unsigned numbers pass directly and non-negative signed ones are cast. A negative integer gives a
// value message, while a float, string or null gives a type message: -1 is out of range, 2.5 is
// the wrong kind.
DecodeResult decode_field_value(const nlohmann::json& value, std::uint64_t& out) {
  if (value.is_number_unsigned()) {
    out = value.get<std::uint64_t>();
    return {};
  }
  if (value.is_number_integer()) {
    // A signed integer that is not also unsigned is negative.
    if (value.get<std::int64_t>() >= 0) {
      out = static_cast<std::uint64_t>(value.get<std::int64_t>());
      return {};
    }
    return std::unexpected(invalid_value_message(value, kWantedU64));
  }
  return std::unexpected(invalid_type_message(value, kWantedU64));
}

DecodeResult decode_field_value(const nlohmann::json& value, std::int64_t& out) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    // Example: 9223372036854775808, one past the int64 maximum, is refused as a value, not as a
    // type.
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(invalid_value_message(value, kWantedI64));
    }
    out = static_cast<std::int64_t>(number);
    return {};
  }
  if (value.is_number_integer()) {
    out = value.get<std::int64_t>();
    return {};
  }
  return std::unexpected(invalid_type_message(value, kWantedI64));
}

// Never fails: null and every other kind are kept as they are, which is how a required field of
// this kind accepts null.
DecodeResult decode_field_value(const nlohmann::json& value, nlohmann::json& out) {
  out = value;
  return {};
}

DecodeResult decode_field_value(const nlohmann::json& value, std::vector<std::uint8_t>& out) {
  return decode_byte_array_value(value, out, kAllBytes);
}

DecodeResult decode_byte_array_value(const nlohmann::json& value, std::vector<std::uint8_t>& out,
                                     std::size_t keep_at_most) {
  if (!value.is_array()) {
    return std::unexpected(invalid_type_message(value, kWantedSequence));
  }
  out.clear();
  // Reserving min(size, keep_at_most) bounds the allocation by the limit even for a very long
  // array.
  out.reserve(std::min(value.size(), keep_at_most));
  for (const auto& element : value) {
    if (!element.is_number_integer()) {
      return std::unexpected(invalid_type_message(element, kWantedU8));
    }
    // Both integer forms are bounded to 0..255, so 256 or -1 give a value message; 1.0 has already
    // failed above as a type.
    const bool fits = element.is_number_unsigned()
                          ? element.get<std::uint64_t>() <= 0xff
                          : element.get<std::int64_t>() >= 0 && element.get<std::int64_t>() <= 0xff;
    if (!fits) {
      return std::unexpected(invalid_value_message(element, kWantedU8));
    }
    // With keep_at_most 2, [7, 8, 300] still fails on 300, while [7, 8, 9] succeeds with out = {7,
    // 8}.
    if (out.size() < keep_at_most) {
      out.push_back(static_cast<std::uint8_t>(element.get<std::int64_t>()));
    }
  }
  return {};
}

DecodeResult decode_field_text(JsonTextValue value, std::string& out) {
  auto text = value.string();
  if (!text) {
    return std::unexpected(invalid_type_message(value.to_json(), kWantedText));
  }
  out = std::move(*text);
  return {};
}

DecodeResult decode_field_text(JsonTextValue value, nlohmann::json& out) {
  out = value.to_json();
  return {};
}

DecodeResult decode_byte_array_text(JsonTextValue value, std::vector<std::uint8_t>& out, std::size_t keep_at_most) {
  auto decoded = decode_json_byte_array(value, keep_at_most);
  if (!decoded) {
    if (decoded.error().not_an_array) {
      return std::unexpected(invalid_type_message(value.to_json(), kWantedSequence));
    }
    // The element as the parsed path describes it: a wrong kind, or an integer out of range.
    const nlohmann::json element = decoded.error().element.to_json();
    return std::unexpected(element.is_number_integer() ? invalid_value_message(element, kWantedU8)
                                                       : invalid_type_message(element, kWantedU8));
  }
  // out is assigned only once the whole array has decoded, so on failure this function leaves it
  // as it was.
  out = std::move(decoded->bytes);
  return {};
}

}  // namespace calvisk
