/*
 * Reads named command arguments from an invocation payload, which is parsed JSON, the checked text
 * of a large message, or bytes. find_arg and find_text_arg pick the route by payload kind. A text
 * payload converts or decodes only the member asked for, a JSON payload is searched through a
 * pointer into its object, and a byte payload fails. read_required and read_optional add the rules
 * for absent and null values on top of these routes. Every failure leaves as
 * CommandArgumentError::text, so a decoder's bare cause reaches the caller with the command and
 * key attached.
 */
#include "shell/command_args.hpp"

#include <utility>
#include <variant>

namespace calvisk {

namespace {

constexpr std::string_view kInvalidArgs = "invalid args `";
constexpr std::string_view kForCommand = "` for command `";
constexpr std::string_view kCauseSeparator = "`: ";
constexpr std::string_view kCommand = "command ";
constexpr std::string_view kMissingRequiredKey = " missing required key ";
constexpr std::string_view kExpectedValueForKey = " expected a value for key ";
constexpr std::string_view kBytesPayload = " but the IPC call used a bytes payload";

// Attaches a decoder's bare cause to the command and key. The missing_key and bytes_payload errors
// are built already wrapped through their own text().
std::string wrap(std::string_view command, std::string_view key, std::string cause) {
  return CommandArgumentError{std::string(command), std::string(key), std::move(cause)}.text();
}

// Looks the key up; nullptr when the payload is not an object or has no such member.
std::expected<const nlohmann::json*, std::string> find_arg(std::string_view command, std::string_view key,
                                                           const InvokePayload& payload) {
  if (const auto* text = std::get_if<JsonArgsText>(&payload)) {
    // Only this member is converted, once; the rest of a large text stays text.
    return text->member_json(key);
  }
  const nlohmann::json* arguments = payload_json(payload);
  // After the text case above, nullptr from payload_json means the payload is neither JSON nor
  // text, as a byte payload is.
  if (arguments == nullptr) {
    return std::unexpected(CommandArgumentError::bytes_payload(command, key).text());
  }
  // A payload that is not an object, including the default null, is treated like an absent key, so
  // the required readers report missing_key and not a type error.
  if (!arguments->is_object()) {
    return nullptr;
  }
  const auto& members = arguments->get_ref<const nlohmann::json::object_t&>();
  // The object is keyed by std::string, so the view is copied for each lookup.
  const auto found = members.find(std::string(key));
  return found == members.end() ? nullptr : &found->second;
}

template <class T>
std::expected<T, std::string> decode_arg(std::string_view command, std::string_view key,
                                         const nlohmann::json& value) {
  // T is default-constructed and then filled by the decode_field_value overload for its type; only
  // the failure cause comes back, and it is wrapped here.
  T out{};
  if (auto decoded = decode_field_value(value, out); !decoded) {
    return std::unexpected(wrap(command, key, std::move(decoded.error())));
  }
  return out;
}

// From the text of a large message the value is decoded straight from its text.
template <class T>
std::expected<T, std::string> decode_text_arg(std::string_view command, std::string_view key, JsonTextValue value) {
  T out{};
  if (auto decoded = decode_field_text(value, out); !decoded) {
    return std::unexpected(wrap(command, key, std::move(decoded.error())));
  }
  return out;
}

template <class T>
std::expected<T, std::string> read_required(std::string_view command, std::string_view key,
                                            const InvokePayload& payload) {
  if (const auto* text = std::get_if<JsonArgsText>(&payload)) {
    // On the text route an absent member is reported here directly. A member that is present, even
    // JSON null, goes to T's text decoder, which decides whether null is accepted.
    const auto member = text->member(key);
    if (!member) {
      return std::unexpected(CommandArgumentError::missing_key(command, key).text());
    }
    return decode_text_arg<T>(command, key, *member);
  }
  // read_command_arg has already turned absence into missing_key, so the pointer dereferenced
  // below is never null.
  auto value = read_command_arg(command, key, payload);
  if (!value) {
    return std::unexpected(std::move(value.error()));
  }
  return decode_arg<T>(command, key, **value);
}

template <class T>
std::expected<std::optional<T>, std::string> read_optional(std::string_view command, std::string_view key,
                                                           const InvokePayload& payload) {
  if (const auto* text = std::get_if<JsonArgsText>(&payload)) {
    const auto member = text->member(key);
    // Absent and null both give an empty optional, which matches the JSON route through
    // read_optional_command_arg.
    if (!member || member->is_null()) {
      return std::optional<T>{};
    }
    auto decoded = decode_text_arg<T>(command, key, *member);
    if (!decoded) {
      return std::unexpected(std::move(decoded.error()));
    }
    return std::optional<T>{std::move(*decoded)};
  }
  auto value = read_optional_command_arg(command, key, payload);
  if (!value) {
    return std::unexpected(std::move(value.error()));
  }
  // nullptr covers an absent key, a JSON null and a payload that is not an object, because
  // find_arg answers nullptr for the last of these.
  if (*value == nullptr) {
    return std::optional<T>{};
  }
  auto decoded = decode_arg<T>(command, key, **value);
  if (!decoded) {
    return std::unexpected(std::move(decoded.error()));
  }
  return std::optional<T>{std::move(*decoded)};
}

// The required value under `key`, which must be an array.
std::expected<const nlohmann::json::array_t*, std::string> read_array(std::string_view command, std::string_view key,
                                                                      const InvokePayload& payload) {
  // Both payload kinds go through find_arg here, so on a text payload only this member is
  // converted to JSON before the array check.
  auto value = read_command_arg(command, key, payload);
  if (!value) {
    return std::unexpected(std::move(value.error()));
  }
  if (!(*value)->is_array()) {
    // A present value of the wrong type, for example a string under `paths`, fails with
    // kWantedSequence as the expected kind.
    return std::unexpected(wrap(command, key, invalid_type_message(**value, kWantedSequence)));
  }
  return &(*value)->get_ref<const nlohmann::json::array_t&>();
}

}  // namespace

const nlohmann::json* payload_json(const InvokePayload& payload) {
  // A text payload answers its whole converted JSON. A byte payload matches neither alternative
  // and gives nullptr.
  if (const auto* text = std::get_if<JsonArgsText>(&payload)) return &text->json();
  return std::get_if<nlohmann::json>(&payload);
}

std::expected<std::optional<JsonTextValue>, std::string> find_text_arg(std::string_view command, std::string_view key,
                                                                       const InvokePayload& payload) {
  const auto* text = std::get_if<JsonArgsText>(&payload);
  if (text == nullptr) {
    // Only a byte payload fails here. Any other payload kind answers an empty optional, and the
    // caller then falls back to its JSON route.
    if (std::holds_alternative<std::vector<std::uint8_t>>(payload)) {
      return std::unexpected(CommandArgumentError::bytes_payload(command, key).text());
    }
    return std::optional<JsonTextValue>{};
  }
  auto member = text->member(key);
  // An absent member fails before any decoding, on the same terms as read_command_arg on the JSON
  // route.
  if (!member) {
    return std::unexpected(CommandArgumentError::missing_key(command, key).text());
  }
  return member;
}

std::expected<std::vector<std::uint8_t>, std::string> read_byte_array_arg(std::string_view command,
                                                                          std::string_view key,
                                                                          const InvokePayload& payload,
                                                                          std::size_t keep_at_most) {
  std::vector<std::uint8_t> out;
  auto text = find_text_arg(command, key, payload);
  if (!text) {
    return std::unexpected(std::move(text.error()));
  }
  // Exactly one of the two decoders below replaces this default, so the default value never
  // reaches the check.
  DecodeResult decoded;
  if (*text) {
    // `out` is filled in place by whichever decoder runs, and keep_at_most is passed on to it
    // unchanged.
    decoded = decode_byte_array_text(**text, out, keep_at_most);
  } else {
    auto value = read_command_arg(command, key, payload);
    if (!value) {
      return std::unexpected(std::move(value.error()));
    }
    decoded = decode_byte_array_value(**value, out, keep_at_most);
  }
  if (!decoded) {
    return std::unexpected(wrap(command, key, std::move(decoded.error())));
  }
  return out;
}

CommandArgumentError CommandArgumentError::missing_key(std::string_view command, std::string_view key) {
  // For example, missing_key("read_local_image", "path") has the cause "command read_local_image
  // missing required key path", which text() then wraps a second time with the key and command.
  std::string cause(kCommand);
  cause += command;
  cause += kMissingRequiredKey;
  cause += key;
  return {std::string(command), std::string(key), std::move(cause)};
}

CommandArgumentError CommandArgumentError::bytes_payload(std::string_view command, std::string_view key) {
  // For example, command "x" with key "y" gives "command x expected a value for key y but the IPC
  // call used a bytes payload".
  std::string cause(kCommand);
  cause += command;
  cause += kExpectedValueForKey;
  cause += key;
  cause += kBytesPayload;
  return {std::string(command), std::string(key), std::move(cause)};
}

std::string CommandArgumentError::text() const {
  // The key comes before the command. Key `path` for command `read_local_image` with cause C reads
  // "invalid args `path` for command `read_local_image`: C".
  std::string out(kInvalidArgs);
  out += key;
  out += kForCommand;
  out += command;
  out += kCauseSeparator;
  out += cause;
  return out;
}

std::expected<const nlohmann::json*, std::string> read_command_arg(std::string_view command, std::string_view key,
                                                                   const InvokePayload& payload) {
  auto found = find_arg(command, key, payload);
  // find_arg's nullptr, which means an absent key or a payload that is not an object, becomes
  // missing_key. Its error for a byte payload passes through unchanged.
  if (found && *found == nullptr) {
    return std::unexpected(CommandArgumentError::missing_key(command, key).text());
  }
  return found;
}

std::expected<const nlohmann::json*, std::string> read_optional_command_arg(std::string_view command,
                                                                            std::string_view key,
                                                                            const InvokePayload& payload) {
  auto found = find_arg(command, key, payload);
  // A present JSON null is folded into nullptr, so callers see a single empty case; an absent key
  // is already nullptr.
  if (found && *found != nullptr && (*found)->is_null()) {
    return nullptr;
  }
  return found;
}

std::expected<std::string, std::string> read_text_arg(std::string_view command, std::string_view key,
                                                      const InvokePayload& payload) {
  // Each reader below only fixes T for read_required or read_optional, so the decode_field
  // overloads for that T decide what is accepted.
  return read_required<std::string>(command, key, payload);
}

std::expected<std::optional<std::string>, std::string> read_optional_text_arg(std::string_view command,
                                                                              std::string_view key,
                                                                              const InvokePayload& payload) {
  return read_optional<std::string>(command, key, payload);
}

std::expected<bool, std::string> read_bool_arg(std::string_view command, std::string_view key,
                                               const InvokePayload& payload) {
  return read_required<bool>(command, key, payload);
}

std::expected<std::optional<std::uint64_t>, std::string> read_optional_u64_arg(std::string_view command,
                                                                               std::string_view key,
                                                                               const InvokePayload& payload) {
  return read_optional<std::uint64_t>(command, key, payload);
}

std::expected<nlohmann::json, std::string> read_json_arg(std::string_view command, std::string_view key,
                                                         const InvokePayload& payload) {
  return read_required<nlohmann::json>(command, key, payload);
}

std::expected<std::optional<nlohmann::json>, std::string> read_optional_json_arg(std::string_view command,
                                                                                 std::string_view key,
                                                                                 const InvokePayload& payload) {
  return read_optional<nlohmann::json>(command, key, payload);
}

std::expected<std::vector<std::string>, std::string> read_text_list_arg(std::string_view command,
                                                                        std::string_view key,
                                                                        const InvokePayload& payload) {
  auto list = read_array(command, key, payload);
  if (!list) {
    return std::unexpected(std::move(list.error()));
  }
  std::vector<std::string> out;
  // The result is reserved to the array size, so the loop below does not reallocate.
  out.reserve((*list)->size());
  for (const auto& element : **list) {
    // Every element is decoded with the list's key in its message. The first element that fails
    // ends the read, and its index is not reported.
    auto text = decode_arg<std::string>(command, key, element);
    if (!text) {
      return std::unexpected(std::move(text.error()));
    }
    out.push_back(std::move(*text));
  }
  return out;
}

std::expected<std::vector<nlohmann::json>, std::string> read_reference_list_arg(std::string_view command,
                                                                                std::string_view key,
                                                                                const InvokePayload& payload) {
  auto list = read_array(command, key, payload);
  if (!list) {
    return std::unexpected(std::move(list.error()));
  }
  // The elements are copied out of the payload, so the answer does not point into the payload.
  return **list;
}

}  // namespace calvisk
