#include "core/json.hpp"

#include "core/unicode.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

namespace calvisk {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The bytes the nesting scan acts on outside strings.
constexpr auto kStructural = [] {
  std::array<bool, 256> table{};
  for (const unsigned char c : std::string_view("\"[]{}")) table[c] = true;
  return table;
}();

// Deepest nesting of arrays and objects, stopping early once the limit is passed. Brackets inside strings
// do not count; malformed text is left for the parser to describe.
bool nesting_within_limit(std::string_view text) noexcept {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (in_string) {
      // Long strings (base64 images) are crossed with memchr: a quote ends the string unless an odd run of
      // backslashes precedes it.
      const void* quote = std::memchr(text.data() + i, '"', text.size() - i);
      if (quote == nullptr) return true;
      i = static_cast<std::size_t>(static_cast<const char*>(quote) - text.data());
      std::size_t slashes = 0;
      while (slashes < i && text[i - 1 - slashes] == '\\') ++slashes;
      if (slashes % 2 == 0) in_string = false;
      continue;
    }
#if defined(__SSE2__)
    // Sixteen bytes at a time up to the next quote or bracket ('[' and ']' are '{' and '}' without 0x20).
    if (i + 16 <= text.size()) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
      const __m128i folded = _mm_or_si128(block, _mm_set1_epi8(0x20));
      const int hits = _mm_movemask_epi8(_mm_or_si128(
          _mm_cmpeq_epi8(block, _mm_set1_epi8('"')),
          _mm_or_si128(_mm_cmpeq_epi8(folded, _mm_set1_epi8('{')), _mm_cmpeq_epi8(folded, _mm_set1_epi8('}')))));
      if (hits == 0) {
        i += 15;
        continue;
      }
      i += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
    }
#endif
    const char c = text[i];
    if (!kStructural[static_cast<unsigned char>(c)]) continue;
    if (c == '"') {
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

// Refusals decided before the grammar is read. nlohmann would skip a byte-order mark, and would end the text
// at a NUL byte outside a string, accepting whatever follows; JSON has neither.
std::optional<std::string> refused_up_front(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) return std::string(kJsonByteOrderMarkText);
  if (text.find('\0') != std::string_view::npos) return std::string(kJsonNulByteText);
  if (!nesting_within_limit(text)) return std::string(kJsonTooDeepText);
  return std::nullopt;
}

std::string duplicate_field_text(std::string_view key) {
  return std::string(kJsonDuplicateFieldText) + " `" + std::string(key) + "`";
}

// Follows the parser's events without building anything, remembering the first failure: the parser's own
// error, or a repeated key when those are refused. Keys are kept per open object only when needed.
class Checker {
 public:
  using json = nlohmann::json;
  explicit Checker(bool refuse_duplicate_keys) : refuse_duplicates_(refuse_duplicate_keys) {}

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool start_object(std::size_t) {
    if (refuse_duplicates_) keys_.emplace_back();
    return true;
  }
  bool key(json::string_t& name) {
    if (refuse_duplicates_ && !keys_.back().insert(name).second) {
      error_ = duplicate_field_text(name);
      return false;
    }
    return true;
  }
  bool end_object() {
    if (refuse_duplicates_) keys_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    error_ = replace_invalid_utf8(error.what());
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool refuse_duplicates_;
  std::vector<std::set<std::string, std::less<>>> keys_;
  std::string error_;
};

template <class Json>
std::string dump(const Json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

template <class Json>
std::expected<Json, std::string> parse(std::string_view text, JsonReadOptions options) {
  if (options.refuse_duplicate_keys) {
    // The plain parser keeps the last value silently, so the checker reads the text first.
    if (auto valid = json_validate(text, options); !valid) return std::unexpected(std::move(valid.error()));
  } else if (auto refused = refused_up_front(text)) {
    return std::unexpected(std::move(*refused));
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    // parse_error, and bad_alloc for absurd input; the caller gets a text either way.
    return std::unexpected(replace_invalid_utf8(e.what()));
  }
}

}  // namespace

const nlohmann::json* json_member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

std::string json_compact(const nlohmann::json& value) { return dump(value, -1); }
std::string json_compact(const nlohmann::ordered_json& value) { return dump(value, -1); }
std::string json_pretty(const nlohmann::json& value) { return dump(value, 2); }
std::string json_pretty(const nlohmann::ordered_json& value) { return dump(value, 2); }

std::expected<nlohmann::json, std::string> json_parse(std::string_view text, JsonReadOptions options) {
  return parse<nlohmann::json>(text, options);
}

std::expected<nlohmann::ordered_json, std::string> json_parse_ordered(std::string_view text, JsonReadOptions options) {
  return parse<nlohmann::ordered_json>(text, options);
}

std::expected<void, std::string> json_validate(std::string_view text, JsonReadOptions options) {
  if (auto refused = refused_up_front(text)) return std::unexpected(std::move(*refused));
  Checker checker(options.refuse_duplicate_keys);
  try {
    if (nlohmann::json::sax_parse(text.begin(), text.end(), &checker)) return {};
  } catch (const std::exception& e) {
    return std::unexpected(replace_invalid_utf8(e.what()));
  }
  return std::unexpected(checker.error());
}

}  // namespace calvisk
