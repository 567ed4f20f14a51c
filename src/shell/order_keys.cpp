#include "shell/order_keys.hpp"

#include <optional>
#include <variant>

namespace calvisk {

namespace {

std::string json_text(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<JsonTextValue> text_member(const JsonTextValue& object, std::string_view key) {
  std::optional<JsonTextValue> found;
  for (const auto& [name, value] : object.members()) {
    if (name == key) found = value;  // the last of a repeated key, as the readers take it
  }
  return found;
}

}  // namespace

std::string arg_text(const InvokePayload& args, std::string_view key) {
  if (const auto* json = std::get_if<nlohmann::json>(&args)) return json_text(*json, key);
  if (const auto* text = std::get_if<JsonArgsText>(&args)) {
    if (const auto value = text->member(key)) return value->string().value_or(std::string());
  }
  return {};
}

std::string record_text(const InvokePayload& args, std::string_view record, std::string_view key) {
  if (const auto* json = std::get_if<nlohmann::json>(&args)) {
    if (!json->is_object()) return {};
    const auto it = json->find(record);
    return it != json->end() ? json_text(*it, key) : std::string();
  }
  if (const auto* text = std::get_if<JsonArgsText>(&args)) {
    const auto object = text->member(record);
    if (!object || !object->is_object()) return {};
    if (const auto value = text_member(*object, key)) return value->string().value_or(std::string());
  }
  return {};
}

}  // namespace calvisk
