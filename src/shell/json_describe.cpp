/*
 * Builds the fixed English texts that decoding failures show. describe_found names a JSON value's
 * kind and, for scalars, adds its value between backticks; the message builders wrap that
 * description, or a key, count or record name, in their fixed words. format_found_float and
 * quote_found_text supply the float and string renderings that describe_found embeds. Every
 * function returns a fresh string and keeps no state.
 */
#include "shell/json_describe.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace calvisk {

namespace {

constexpr std::string_view kNull = "null";
constexpr std::string_view kBooleanPrefix = "boolean `";
constexpr std::string_view kIntegerPrefix = "integer `";
constexpr std::string_view kFloatPrefix = "floating point `";
constexpr std::string_view kStringPrefix = "string ";
constexpr std::string_view kSequence = "sequence";
constexpr std::string_view kMap = "map";
constexpr std::string_view kByteArray = "byte array";
constexpr std::string_view kClosingTick = "`";

constexpr std::string_view kInvalidType = "invalid type: ";
constexpr std::string_view kInvalidValue = "invalid value: ";
constexpr std::string_view kExpected = ", expected ";
constexpr std::string_view kMissingField = "missing field `";
constexpr std::string_view kInvalidLength = "invalid length ";
constexpr std::string_view kStruct = "struct ";
constexpr std::string_view kWith = " with ";
constexpr std::string_view kElements = " elements";
constexpr std::string_view kElement = " element";

void append_hex_escape(std::string& out, unsigned code) {
  char digits[8];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, code, 16);
  (void)ec;
  out += "\\u{";
  out.append(digits, end);
  out += '}';
}

// "<prefix><what was found>, expected <wanted>"
std::string found_but_expected(std::string_view prefix, const nlohmann::json& found, std::string_view wanted) {
  std::string out(prefix);
  out += describe_found(found);
  out += kExpected;
  out += wanted;
  return out;
}

}  // namespace

std::string format_found_float(double value) {
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value < 0 ? "-inf" : "inf";
  }
  // Shortest round-trip digits come from to_chars in scientific form; they are then laid out as a plain
  // decimal, so that 1e2 reads "100.0" and not "1e2".
  char buf[64];
  // Scientific form puts exactly one digit before the point: 0.001 gives "1e-03", a mantissa of
  // "1" and an exponent of -3.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));

  std::string out;
  // The sign is taken off first so that the layout works on digits alone; -0.0 keeps it and comes
  // out as "-0.0".
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  const std::string_view mantissa = sci.substr(0, e);
  int exponent = 0;
  // from_chars does not accept a leading '+', so "e+02" is read from past the sign, while "e-03"
  // keeps its minus.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);

  std::string digits;
  for (char c : mantissa) {
    if (c != '.') {
      digits += c;
    }
  }
  const int whole = exponent + 1;  // digits before the decimal point
  const int count = static_cast<int>(digits.size());
  // A value below one is padded after "0.": for 0.001 the digits are "1" and whole is -2, giving
  // "0." + "00" + "1" = "0.001".
  if (whole <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-whole), '0');
    out += digits;
  } else if (whole >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(whole - count), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(whole));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(whole));
  }
  return out;
}

std::string quote_found_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  // Works byte by byte on UTF-8: printable bytes and multibyte sequences pass unchanged, except
  // the two-byte form of U+0080..U+009F.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    switch (byte) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (byte < 0x20 || byte == 0x7f) {
      append_hex_escape(out, byte);
    } else if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // U+0080..U+009F, the second block of control characters, in its two-byte UTF-8 form.
      append_hex_escape(out, static_cast<unsigned char>(text[i + 1]));
      // Skips the continuation byte that was just written as the escape's value; with a 0xc2 lead,
      // that byte equals the code point.
      ++i;
    } else {
      out += static_cast<char>(byte);
    }
  }
  out += '"';
  return out;
}

std::string describe_found(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  std::string out;
  switch (value.type()) {
    case Type::null:
    // A discarded value is described as null as well.
    case Type::discarded:
      out = kNull;
      break;
    case Type::boolean:
      out = kBooleanPrefix;
      out += value.get<bool>() ? "true" : "false";
      out += kClosingTick;
      break;
    // Signed and unsigned integers both read as integer; only the stored kind separates them from
    // floats, so a parsed 5.0 stays floating point.
    case Type::number_unsigned:
      out = kIntegerPrefix;
      out += std::to_string(value.get<std::uint64_t>());
      out += kClosingTick;
      break;
    case Type::number_integer:
      out = kIntegerPrefix;
      out += std::to_string(value.get<std::int64_t>());
      out += kClosingTick;
      break;
    case Type::number_float:
      out = kFloatPrefix;
      out += format_found_float(value.get<double>());
      out += kClosingTick;
      break;
    case Type::string:
      out = kStringPrefix;
      out += quote_found_text(value.get_ref<const std::string&>());
      break;
    // Containers and byte arrays name only their kind, never their contents.
    case Type::array:
      out = kSequence;
      break;
    case Type::object:
      out = kMap;
      break;
    case Type::binary:
      out = kByteArray;
      break;
  }
  return out;
}

std::string invalid_type_message(const nlohmann::json& found, std::string_view wanted) {
  return found_but_expected(kInvalidType, found, wanted);
}

std::string invalid_value_message(const nlohmann::json& found, std::string_view wanted) {
  return found_but_expected(kInvalidValue, found, wanted);
}

std::string missing_field_message(std::string_view key) {
  std::string out(kMissingField);
  out += key;
  out += kClosingTick;
  return out;
}

std::string invalid_length_message(std::size_t count, std::string_view expected) {
  // The count and the expectation are written as given, so a caller's expected text must already
  // read as a phrase, such as kFewerElementsInArray.
  std::string out(kInvalidLength);
  out += std::to_string(count);
  out += kExpected;
  out += expected;
  return out;
}

std::string record_expectation(std::string_view record_name) {
  std::string out(kStruct);
  out += record_name;
  return out;
}

std::string record_element_count(std::string_view record_name, std::size_t field_count) {
  std::string out = record_expectation(record_name);
  out += kWith;
  out += std::to_string(field_count);
  out += field_count == 1 ? kElement : kElements;
  return out;
}

}  // namespace calvisk
