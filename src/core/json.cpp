#include "core/json.hpp"

namespace calvisk {

namespace {

// Deepest nesting of arrays and objects, stopping early once the limit is passed. Brackets inside strings
// do not count; malformed text is left for the parser to describe.
bool nesting_within_limit(std::string_view text) noexcept {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > json_max_depth) {
        return false;
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

template <class Json>
std::string dump(const Json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

template <class Json>
std::expected<Json, std::string> parse(std::string_view text) {
  if (!nesting_within_limit(text)) {
    return std::unexpected(std::string(kJsonTooDeepText));
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    // parse_error, and bad_alloc for absurd input; the caller gets a text either way.
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

std::string json_compact(const nlohmann::json& value) { return dump(value, -1); }
std::string json_compact(const nlohmann::ordered_json& value) { return dump(value, -1); }
std::string json_pretty(const nlohmann::json& value) { return dump(value, 2); }
std::string json_pretty(const nlohmann::ordered_json& value) { return dump(value, 2); }

std::expected<nlohmann::json, std::string> json_parse(std::string_view text) { return parse<nlohmann::json>(text); }

std::expected<nlohmann::ordered_json, std::string> json_parse_ordered(std::string_view text) {
  return parse<nlohmann::ordered_json>(text);
}

}  // namespace calvisk
