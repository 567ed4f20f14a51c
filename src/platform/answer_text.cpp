#include "platform/answer_text.hpp"

#include <simdjson.h>

#include <vector>

#include "platform/json_text_scan.hpp"

namespace calvisk {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Where the writer puts its text. Into a string:
struct StringOut {
  std::string& text;
  void put(char c) { text += c; }
  void put(std::string_view piece) { text.append(piece); }
  void spaces(std::size_t n) { text.append(n, ' '); }
  // Room for a long string as it is, so that it is copied once into a buffer of its size.
  void room(std::size_t n) {
    if (text.capacity() - text.size() < n) text.reserve(text.size() + n);
  }
};

// Only counted:
struct CountOut {
  std::size_t size = 0;
  void put(char) { ++size; }
  void put(std::string_view piece) { size += piece.size(); }
  void spaces(std::size_t n) { size += n; }
  void room(std::size_t) {}
};

// Handed on in pieces: short ones gathered in a buffer, long runs of a string straight from the value.
class SinkOut {
 public:
  explicit SinkOut(const JsonTextSink& sink) : sink_(sink) { buffer_.reserve(kBuffer); }
  void put(char c) {
    if (buffer_.size() == kBuffer) flush();
    buffer_ += c;
  }
  void put(std::string_view piece) {
    if (piece.size() >= kDirect) {
      flush();
      give(piece);
      return;
    }
    if (buffer_.size() + piece.size() > kBuffer) flush();
    buffer_.append(piece);
  }
  void spaces(std::size_t n) {
    if (buffer_.size() + n > kBuffer) flush();
    buffer_.append(n, ' ');
  }
  void room(std::size_t) {}
  // False once the sink refused a piece; nothing is handed on after that.
  bool finish() {
    flush();
    return ok_;
  }

 private:
  static constexpr std::size_t kBuffer = std::size_t{1} << 20;
  static constexpr std::size_t kDirect = std::size_t{64} << 10;

  void flush() {
    if (!buffer_.empty()) give(buffer_);
    buffer_.clear();
  }
  void give(std::string_view piece) {
    if (ok_ && !piece.empty()) ok_ = sink_(piece);
  }

  const JsonTextSink& sink_;
  std::string buffer_;
  bool ok_ = true;
};

template <class Out>
void write_string(std::string_view text, Out& out) {
  if (!simdjson::validate_utf8(text.data(), text.size())) {
    // The rare broken text: nlohmann's own replacement of each ill-formed sequence.
    out.put(nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return;
  }
  out.room(text.size() + 2);
  out.put('"');
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* run_end = json_scan::plain_run_end(p, end);
    out.put(std::string_view(p, static_cast<std::size_t>(run_end - p)));
    p = run_end;
    if (p == end) break;
    const unsigned char c = static_cast<unsigned char>(*p++);
    switch (c) {
      case '"': out.put("\\\""); break;
      case '\\': out.put("\\\\"); break;
      case '\b': out.put("\\b"); break;
      case '\f': out.put("\\f"); break;
      case '\n': out.put("\\n"); break;
      case '\r': out.put("\\r"); break;
      case '\t': out.put("\\t"); break;
      default: {
        const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.put(std::string_view(escaped, sizeof escaped));
        break;
      }
    }
  }
  out.put('"');
}

template <class Json, class Out>
void write_value(const Json& value, Out& out, std::vector<std::pair<const Json*, typename Json::const_iterator>>& open) {
  switch (value.type()) {
    case nlohmann::detail::value_t::object:
    case nlohmann::detail::value_t::array:
      if (value.empty()) {
        out.put(value.is_object() ? "{}" : "[]");
      } else {
        out.put(value.is_object() ? '{' : '[');
        open.emplace_back(&value, value.cbegin());
      }
      break;
    case nlohmann::detail::value_t::string:
      write_string(value.template get_ref<const typename Json::string_t&>(), out);
      break;
    default:
      out.put(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      break;
  }
}

// `indent` 0: compact; otherwise that many spaces per level, one member or element per line and a space
// after each colon, as dump(indent) writes it.
template <class Json, class Out>
void write(const Json& root, std::size_t indent, Out& out) {
  // Each open container with the next of its members to write.
  std::vector<std::pair<const Json*, typename Json::const_iterator>> open;
  const auto new_line = [&](std::size_t depth) {
    out.put('\n');
    out.spaces(depth * indent);
  };
  write_value(root, out, open);
  while (!open.empty()) {
    auto& [container, next] = open.back();
    if (next == container->cend()) {
      if (indent != 0) new_line(open.size() - 1);
      out.put(container->is_object() ? '}' : ']');
      open.pop_back();
      continue;
    }
    if (next != container->cbegin()) out.put(',');
    if (indent != 0) new_line(open.size());
    if (container->is_object()) {
      write_string(next.key(), out);
      out.put(indent != 0 ? ": " : ":");
    }
    const Json& child = *next;
    ++next;
    write_value(child, out, open);  // may grow `open`: nothing above is used after this
  }
}

template <class Json>
std::string text_of(const Json& root, std::size_t indent) {
  std::string text;
  StringOut out{text};
  write(root, indent, out);
  return text;
}

}  // namespace

std::string answer_json_text(const nlohmann::ordered_json& value) { return text_of(value, 0); }
std::string answer_json_text(const nlohmann::json& value) { return text_of(value, 0); }
std::string pretty_json_text(const nlohmann::json& value) { return text_of(value, 2); }

std::size_t pretty_json_size(const nlohmann::json& value) {
  CountOut out;
  write(value, 2, out);
  return out.size;
}

bool write_pretty_json(const nlohmann::json& value, const JsonTextSink& sink) {
  SinkOut out(sink);
  write(value, 2, out);
  return out.finish();
}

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
