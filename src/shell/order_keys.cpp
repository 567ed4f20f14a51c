#include "shell/order_keys.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <variant>

#include "core/text.hpp"
#include "modeling/name_text.hpp"
#include "modeling/project_location.hpp"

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

// The path's lexical normal form: "." and empty components dropped, "x/.." folded, the root one separator.
std::string normal_path_text(const std::filesystem::path& path) {
  std::string text = path.lexically_normal().native();
  // lexically_normal keeps a root written as a run of separators ("//", "///") as written, and a name
  // joined below it keeps that run; the system reads every such run as "/".
  const std::size_t run = std::min(text.find_first_not_of('/'), text.size());
  if (run > 1) text.erase(0, run - 1);
  return text;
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

std::string project_file_order(const InvokePayload& args) {
  // As resolve_project_directory and zendur_project_file_path place it; the default save root is the same
  // for every call, and finding it looks at the disk.
  const std::string output_dir = trimmed(record_text(args, "request", "outputDir"));
  if (!output_dir.empty()) {
    return "modeling project\nin\n" +
           normal_path_text(std::filesystem::path(output_dir) / std::string(kModelingFolderName) / "project.json");
  }
  return "modeling project\nnamed\n" + sanitize_file_name(record_text(args, "request", "projectName"));
}

std::string glb_target_order(const InvokePayload& args) {
  return "glb\n" + normal_path_text(std::filesystem::path(trimmed(record_text(args, "request", "targetPath"))));
}

}  // namespace calvisk
