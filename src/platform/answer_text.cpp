#include "platform/answer_text.hpp"

#include <simdjson.h>

#include <vector>

#include "platform/json_text_scan.hpp"

namespace calvisk {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void write_string(std::string_view text, std::string& out) {
  if (!simdjson::validate_utf8(text.data(), text.size())) {
    // The rare broken text: nlohmann's own replacement of each ill-formed sequence.
    out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  // Room for the text as it is, so that a long string is copied once into a buffer of its size.
  if (out.capacity() - out.size() < text.size() + 2) out.reserve(out.size() + text.size() + 2);
  out += '"';
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* run_end = json_scan::plain_run_end(p, end);
    out.append(p, run_end);
    p = run_end;
    if (p == end) break;
    const unsigned char c = static_cast<unsigned char>(*p++);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
        break;
    }
  }
  out += '"';
}

template <class Json>
void write_value(const Json& value, std::string& out, std::vector<std::pair<const Json*, typename Json::const_iterator>>& open) {
  switch (value.type()) {
    case nlohmann::detail::value_t::object:
    case nlohmann::detail::value_t::array:
      if (value.empty()) {
        out += value.is_object() ? "{}" : "[]";
      } else {
        out += value.is_object() ? '{' : '[';
        open.emplace_back(&value, value.cbegin());
      }
      break;
    case nlohmann::detail::value_t::string:
      write_string(value.template get_ref<const typename Json::string_t&>(), out);
      break;
    default:
      out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      break;
  }
}

template <class Json>
std::string write(const Json& root) {
  std::string out;
  // Each open container with the next of its members to write.
  std::vector<std::pair<const Json*, typename Json::const_iterator>> open;
  write_value(root, out, open);
  while (!open.empty()) {
    auto& [container, next] = open.back();
    if (next == container->cend()) {
      out += container->is_object() ? '}' : ']';
      open.pop_back();
      continue;
    }
    if (next != container->cbegin()) out += ',';
    if (container->is_object()) {
      write_string(next.key(), out);
      out += ':';
    }
    const Json& child = *next;
    ++next;
    write_value(child, out, open);  // may grow `open`: nothing above is used after this
  }
  return out;
}

}  // namespace

std::string answer_json_text(const nlohmann::ordered_json& value) { return write(value); }
std::string answer_json_text(const nlohmann::json& value) { return write(value); }

std::string js_string_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
          // U+2028 and U+2029 end a line in older script grammars.
          out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
        break;
    }
  }
  out += '"';
  return out;
}

}  // namespace calvisk
