/*
 * Reads invocation argument text without building a whole document. Checker walks the JSON text
 * once, refusing bad syntax, escapes, overflowing numbers, trailing text and nesting past
 * json_max_depth, and records where each top-level member's key and value lie. The readers that
 * follow trust that check, so skip_value, for_each_member, decode_string and to_json move through
 * the text with no syntax tests of their own. JsonArgsText keeps the text in a shared State whose
 * mutex guards the nlohmann values built on first use; JsonTextValue is a view into that text, and
 * decode_json_byte_array turns an array of small integers straight into bytes.
 */
#include "platform/invoke_payload.hpp"

#include <simdjson.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <map>
#include <mutex>

#include "core/json.hpp"
#include "platform/json_text_scan.hpp"
#include "platform/memory_advice.hpp"
#include "core/unicode.hpp"
#include "core/text.hpp"

namespace calvisk {

namespace {

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

using json_scan::plain_run_end;

// A number as nlohmann reads it; nullopt for a float that overflows (which nlohmann refuses). `text` is
// a number by JSON's grammar.
std::optional<nlohmann::json> number_value(std::string_view text) {
  // An integer with no fraction or exponent is tried as int64 when negative and as uint64
  // otherwise, so both integer kinds are kept. One that fits neither, such as
  // 18446744073709551616, falls through to double and becomes the float 1.8446744073709552e19.
  const bool integral = text.find_first_of(".eE") == std::string_view::npos;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (integral) {
    if (text.front() == '-') {
      std::int64_t v = 0;
      if (auto [ptr, ec] = std::from_chars(first, last, v); ec == std::errc() && ptr == last) return nlohmann::json(v);
    } else {
      std::uint64_t v = 0;
      if (auto [ptr, ec] = std::from_chars(first, last, v); ec == std::errc() && ptr == last) return nlohmann::json(v);
    }
  }
  double d = 0;
  // from_chars reads without regard to the locale, and it reports result_out_of_range both for
  // 1e400 and for 1e-400, so the range case is settled below.
  auto [ptr, ec] = std::from_chars(first, last, d);
  if (ec == std::errc::result_out_of_range) {
    // Too large is an overflow; too small reads as strtod reads it (zero or the nearest subnormal),
    // in the C locale whatever the process's is.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    const std::string copy(text);
    d = strtod_l(copy.c_str(), nullptr, c_locale);
  } else if (ec != std::errc() || ptr != last) {
    return std::nullopt;
  }
  // strtod gives infinity for 1e400, so that number is refused here, while 1e-400 comes back
  // finite and is kept.
  if (!std::isfinite(d)) return std::nullopt;
  return nlohmann::json(d);
}

// Turns four hex digits into one UTF-16 unit. Every caller passes an escape whose digits are
// already known to be hex, because the string check tests each hex_digit_value for a negative
// result first.
std::uint32_t read_hex4(const char* p) {
  return static_cast<std::uint32_t>((hex_digit_value(p[0]) << 12) | (hex_digit_value(p[1]) << 8) | (hex_digit_value(p[2]) << 4) |
                                    hex_digit_value(p[3]));
}

// ---- checking -----------------------------------------------------------------------------------------

struct Member {
  std::string_view key;  // the key as written, quotes included
  std::string_view value;
};

// Makes one forward pass with p_ as the cursor. Each failure names the byte offset from begin_
// where it stopped, for example "syntax error at byte 7: expected ':'".
class Checker {
 public:
  explicit Checker(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // Checks the whole text; the top-level object's members go to `members` when it is one.
  std::expected<void, std::string> run(std::vector<Member>* members) {
    // Holds the opener of every container still open, so that each closer must match the innermost
    // one and the depth test can count them.
    std::vector<char> stack;  // '{' or '['
    stack.reserve(64);
    const char* key_start = nullptr;
    const char* key_end = nullptr;
    const char* value_start = nullptr;
    skip_space();
    // Each pass reads one value, then the separators and closers that follow it.
    for (;;) {
      if (p_ == end_) return fail("unexpected end of text");
      const char c = *p_;
      bool opened = false;
      if (c == '{' || c == '[') {
        stack.push_back(c);
        // The limit counts open containers: if json_max_depth were 2, [[1]] would pass and [[[1]]]
        // would fail as its third bracket is pushed.
        if (stack.size() > json_max_depth) return std::unexpected(std::string(kJsonTooDeepText));
        ++p_;
        skip_space();
        // An empty container is closed at once and then handled like any finished value by the
        // closing loop below.
        if (p_ < end_ && *p_ == (c == '{' ? '}' : ']')) {
          ++p_;
          stack.pop_back();
        } else {
          opened = true;
        }
      } else if (c == '"') {
        if (auto s = string(); !s) return s;
      } else if (c == '-' || is_digit(c)) {
        if (auto n = number(); !n) return n;
      } else if (c == 't') {
        if (!literal("true")) return fail("invalid literal");
      } else if (c == 'f') {
        if (!literal("false")) return fail("invalid literal");
      } else if (c == 'n') {
        if (!literal("null")) return fail("invalid literal");
      } else {
        return fail("unexpected character");
      }

      // In a non-empty object the first key must come next. The next pass then reads its value, or
      // the first element of an array.
      if (opened) {
        if (stack.back() == '{') {
          if (auto k = key(stack.size(), members != nullptr, key_start, key_end, value_start); !k) return k;
        }
        continue;  // the first element or member value
      }

      // A value is complete: close what ends here, then move to the next element or member.
      for (;;) {
        if (stack.empty()) {
          skip_space();
          if (p_ != end_) return fail("text after the value");
          return {};
        }
        // Only members of a top-level object are recorded. value_start was set by key(), and p_
        // now sits just past the value, including any closers popped on earlier turns, so a nested
        // value's text ends at its own bracket.
        if (stack.size() == 1 && stack.back() == '{' && members) {
          members->push_back({std::string_view(key_start, static_cast<std::size_t>(key_end - key_start)),
                              std::string_view(value_start, static_cast<std::size_t>(p_ - value_start))});
        }
        skip_space();
        if (p_ == end_) return fail("unexpected end of text");
        const char next = *p_;
        // After a comma the outer loop must find a value, so a trailing comma such as "[1,]" fails
        // there with "unexpected character".
        if (next == ',') {
          ++p_;
          skip_space();
          if (stack.back() == '{') {
            if (auto k = key(stack.size(), members != nullptr, key_start, key_end, value_start); !k) return k;
          }
          break;
        }
        if (next != (stack.back() == '{' ? '}' : ']')) return fail("expected ',' or a closing bracket");
        ++p_;
        stack.pop_back();
      }
    }
  }

 private:
  std::unexpected<std::string> fail(std::string_view what) const {
    return std::unexpected("syntax error at byte " + std::to_string(p_ - begin_) + ": " + std::string(what));
  }

  void skip_space() {
    while (p_ < end_ && is_space(*p_)) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // A member's key and colon; leaves p_ at its value.
  std::expected<void, std::string> key(std::size_t depth, bool record, const char*& key_start, const char*& key_end,
                                       const char*& value_start) {
    skip_space();
    if (p_ == end_ || *p_ != '"') return fail("expected a key");
    const char* start = p_;
    if (auto s = string(); !s) return s;
    // Only keys at depth 1 move the caller's key and value pointers, so keys inside nested objects
    // leave the top-level positions as they were.
    if (depth == 1 && record) {
      key_start = start;
      key_end = p_;
    }
    skip_space();
    if (p_ == end_ || *p_ != ':') return fail("expected ':'");
    ++p_;
    skip_space();
    if (depth == 1 && record) value_start = p_;
    return {};
  }

  // Starts with p_ on the opening quote and leaves it just past the closing one. plain_run_end
  // skips the bytes that need no attention; any stop that is neither a quote nor a backslash is
  // refused as a control character.
  std::expected<void, std::string> string() {
    ++p_;  // the opening quote
    for (;;) {
      p_ = plain_run_end(p_, end_);
      if (p_ == end_) return fail("unterminated string");
      const char c = *p_;
      if (c == '"') {
        ++p_;
        return {};
      }
      if (c != '\\') return fail("control character in a string");
      if (end_ - p_ < 2) return fail("unterminated string");
      const char e = p_[1];
      if (e == 'u') {
        if (end_ - p_ < 6 || hex_digit_value(p_[2]) < 0 || hex_digit_value(p_[3]) < 0 || hex_digit_value(p_[4]) < 0 ||
            hex_digit_value(p_[5]) < 0) {
          return fail("invalid \\u escape");
        }
        const std::uint32_t unit = read_hex4(p_ + 2);
        p_ += 6;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("lone low surrogate");
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u' || hex_digit_value(p_[2]) < 0 || hex_digit_value(p_[3]) < 0 ||
              hex_digit_value(p_[4]) < 0 || hex_digit_value(p_[5]) < 0) {
            return fail("lone high surrogate");
          }
          const std::uint32_t low = read_hex4(p_ + 2);
          if (low < 0xDC00 || low > 0xDFFF) return fail("lone high surrogate");
          p_ += 6;
        }
        continue;
      }
      // Only the eight single-character escapes that JSON defines are taken.
      if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
        return fail("invalid escape");
      }
      p_ += 2;
    }
  }

  // Follows JSON's number grammar. "1." and "1e" fail here because a digit is required after the
  // dot or exponent, and the 1 in "01" is later refused as a missing separator.
  std::expected<void, std::string> number() {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_ || !is_digit(*p_)) return fail("invalid number");
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    bool plain = true;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return fail("invalid number");
      while (p_ < end_ && is_digit(*p_)) ++p_;
      plain = false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return fail("invalid number");
      while (p_ < end_ && is_digit(*p_)) ++p_;
      plain = false;
    }
    // Short integers always fit; anything else must read as a finite number, as nlohmann insists.
    if ((!plain || p_ - start > 18) &&
        !number_value(std::string_view(start, static_cast<std::size_t>(p_ - start)))) {
      return fail("number overflow");
    }
    return {};
  }

  const char* begin_;
  const char* p_;
  const char* end_;
};

// ---- reading checked text -------------------------------------------------------------------------------

const char* skip_space(const char* p, const char* end) {
  while (p < end && is_space(*p)) ++p;
  return p;
}

// The end of the checked value starting at p.
const char* skip_value(const char* p, const char* end) {
  const char c = *p;
  if (c == '"') {
    ++p;
    for (;;) {
      p = plain_run_end(p, end);
      if (*p == '"') return p + 1;
      p += (p[1] == 'u') ? 6 : 2;
    }
  }
  if (c == '{' || c == '[') {
    std::size_t depth = 0;
    for (;;) {
      const char d = *p;
      if (d == '"') {
        p = skip_value(p, end);
        continue;
      }
      if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return p + 1;
      }
      ++p;
    }
  }
  // A number or a literal runs to the next separator.
  while (p < end && *p != ',' && *p != '}' && *p != ']' && !is_space(*p)) ++p;
  // A number or literal ends at a separator, at white space or at the end, which is why the text
  // must have passed the checker first.
  return p;
}

// A copy of [p, p + n) in a string of its own; a long one on huge pages where the system offers them.
std::string copy_text(const char* p, std::size_t n) {
  std::string out;
  // resize_and_overwrite writes the bytes straight into the string's buffer without filling it
  // first, and the huge-page advice is given on that buffer before memcpy touches it.
  out.resize_and_overwrite(n, [&](char* to, std::size_t) {
    advise_huge_pages(to, n);
    std::memcpy(to, p, n);
    return n;
  });
  return out;
}

// The decoded text of a checked string value (quotes included in `text`).
std::string decode_string(std::string_view text) {
  // Starts past the opening quote and ends before the closing one. When the first plain run
  // reaches the end there are no escapes, and the text is copied as it stands.
  const char* p = text.data() + 1;
  const char* end = text.data() + text.size() - 1;
  const char* run_end = plain_run_end(p, end);
  if (run_end == end) return copy_text(p, static_cast<std::size_t>(end - p));  // nothing escaped: one copy
  std::string out;
  out.reserve(text.size());
  advise_huge_pages(out.data(), out.capacity());
  while (p < end) {
    run_end = plain_run_end(p, end);
    out.append(p, run_end);
    p = run_end;
    if (p == end) break;
    // A backslash: the checker has seen every escape.
    const char e = p[1];
    if (e == 'u') {
      std::uint32_t cp = read_hex4(p + 2);
      p += 6;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        const std::uint32_t low = read_hex4(p + 2);
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        p += 6;
      }
      append_utf8(out, static_cast<char32_t>(cp));
      continue;
    }
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      default: out += e; break;  // " \ /
    }
    p += 2;
  }
  return out;
}

// Walks the elements between the outer brackets of checked array text and hands each one's exact
// text, without white space, to `each`.
template <class Each>
void for_each_element(std::string_view text, Each&& each) {
  const char* p = text.data() + 1;
  const char* end = text.data() + text.size() - 1;
  p = skip_space(p, end);
  while (p < end) {
    const char* value_end = skip_value(p, end);
    each(std::string_view(p, static_cast<std::size_t>(value_end - p)));
    p = skip_space(value_end, end);
    if (p < end && *p == ',') p = skip_space(p + 1, end);
  }
}

// Does the same for an object, handing `each` the key with its quotes and the value's text.
template <class Each>
void for_each_member(std::string_view text, Each&& each) {
  const char* p = text.data() + 1;
  const char* end = text.data() + text.size() - 1;
  p = skip_space(p, end);
  while (p < end) {
    const char* key_end = skip_value(p, end);
    const std::string_view key(p, static_cast<std::size_t>(key_end - p));
    p = skip_space(key_end, end) + 1;  // the colon
    p = skip_space(p, end);
    const char* value_end = skip_value(p, end);
    each(key, std::string_view(p, static_cast<std::size_t>(value_end - p)));
    p = skip_space(value_end, end);
    if (p < end && *p == ',') p = skip_space(p + 1, end);
  }
}

// Builds the nlohmann value recursively from checked text. insert_or_assign keeps the last value
// of a repeated key.
nlohmann::json to_json(std::string_view text) {
  switch (text.front()) {
    case '{': {
      nlohmann::json out = nlohmann::json::object();
      auto& members = out.get_ref<nlohmann::json::object_t&>();
      for_each_member(text, [&](std::string_view key, std::string_view value) {
        members.insert_or_assign(decode_string(key), to_json(value));
      });
      return out;
    }
    case '[': {
      nlohmann::json out = nlohmann::json::array();
      auto& elements = out.get_ref<nlohmann::json::array_t&>();
      for_each_element(text, [&](std::string_view value) { elements.push_back(to_json(value)); });
      return out;
    }
    case '"':
      return nlohmann::json(decode_string(text));
    case 't':
      return true;
    case 'f':
      return false;
    case 'n':
      return nullptr;
    default:
      // The checker refused every number for which number_value gives nullopt, so this dereference
      // has a value.
      return *number_value(text);
  }
}

}  // namespace

// ---- JsonTextValue --------------------------------------------------------------------------------------

std::vector<std::pair<std::string, JsonTextValue>> JsonTextValue::members() const {
  // Unlike to_json, every written member is returned, so a repeated key appears once per
  // occurrence.
  std::vector<std::pair<std::string, JsonTextValue>> out;
  if (!is_object()) return out;
  for_each_member(text_, [&](std::string_view key, std::string_view value) {
    out.emplace_back(decode_string(key), JsonTextValue(value));
  });
  return out;
}

std::vector<JsonTextValue> JsonTextValue::elements() const {
  std::vector<JsonTextValue> out;
  if (!is_array()) return out;
  for_each_element(text_, [&](std::string_view value) { out.emplace_back(value); });
  return out;
}

nlohmann::json JsonTextValue::to_json() const { return calvisk::to_json(text_); }

std::optional<std::string> JsonTextValue::string() const {
  if (text_.front() != '"') return std::nullopt;
  return decode_string(text_);
}

std::expected<JsonByteArray, JsonByteArrayFailure> decode_json_byte_array(JsonTextValue value,
                                                                          std::size_t keep_at_most) {
  // A value that is not an array fails with not_an_array set and the value itself as the element.
  if (!value.is_array()) return std::unexpected(JsonByteArrayFailure{true, value});
  const std::string_view text = value.text();
  const char* p = text.data() + 1;
  const char* end = text.data() + text.size() - 1;  // the closing bracket
  JsonByteArray out;
  // The text says how many elements there can be at most: reserve no more than that and the cap.
  out.bytes.reserve(std::min(keep_at_most, (text.size() + 1) / 2));
  advise_huge_pages(out.bytes.data(), out.bytes.capacity());
  p = skip_space(p, end);
  while (p < end) {
    // The usual element: one to three digits and then a separator.
    unsigned v = 0;
    const char* q = p;
    int digits = 0;
    // Reading up to four digits lets 1234 show up as too long and go to the slow path, rather than
    // being cut at three digits.
    while (digits < 4 && q < end && is_digit(*q)) {
      v = v * 10 + static_cast<unsigned>(*q - '0');
      ++q;
      ++digits;
    }
    const char* element_end;
    // Checked text has no leading zeros, so one to three digits worth at most 255 and followed by
    // a separator is exactly a byte. 25 and 255 take this path; 256 and 25.5 do not.
    if (digits >= 1 && digits <= 3 && v <= 255 && (q == end || *q == ',' || is_space(*q))) {
      element_end = q;
    } else {
      // Anything else ("-0", 1.0, 256, "x", null, ...) gets the same judgement as a parsed element.
      element_end = skip_value(p, end);
      const JsonTextValue element(std::string_view(p, static_cast<std::size_t>(element_end - p)));
      const nlohmann::json parsed = element.to_json();
      // -0 parses as the signed integer 0 and is taken. 1.0 is a float and 256 is too large, so
      // each fails and is returned as the element.
      const bool fits = parsed.is_number_integer() &&
                        (parsed.is_number_unsigned() ? parsed.get<std::uint64_t>() <= 0xff
                                                     : parsed.get<std::int64_t>() >= 0 && parsed.get<std::int64_t>() <= 0xff);
      if (!fits) return std::unexpected(JsonByteArrayFailure{false, element});
      v = static_cast<unsigned>(parsed.get<std::int64_t>());
    }
    // Elements past keep_at_most are still checked and counted but not stored. With keep_at_most
    // 2, [1,2,3] gives bytes {1,2} and a count of 3.
    if (out.count < keep_at_most) out.bytes.push_back(static_cast<std::uint8_t>(v));
    ++out.count;
    p = skip_space(element_end, end);
    if (p < end && *p == ',') p = skip_space(p + 1, end);
  }
  return out;
}

// ---- JsonArgsText ---------------------------------------------------------------------------------------

struct JsonArgsText::State {
  // Owns the text. value and members are views into it, so they stay valid while any JsonArgsText
  // copy holds the State. mutex guards only whole and converted, the values built on first use.
  TextBuffer text;
  std::string_view value;  // the text without surrounding white space
  std::vector<Member> members;
  std::mutex mutex;
  std::optional<nlohmann::json> whole;
  // std::less<> lets a string_view key be looked up without making a string. Map nodes do not
  // move, so pointers returned by member_json stay valid as entries are added.
  std::map<std::string, nlohmann::json, std::less<>> converted;
};

std::expected<JsonArgsText, std::string> JsonArgsText::from_text(TextBuffer text) {
  // UTF-8 is validated once over the whole text, before the syntax check.
  if (!simdjson::validate_utf8(text.data(), text.size())) return std::unexpected(std::string("invalid UTF-8"));
  auto state = std::make_shared<State>();
  state->text = std::move(text);
  // The checker runs after the text has moved into the State, so the member views it records point
  // into the State's own buffer.
  Checker checker(state->text.view());
  if (auto checked = checker.run(&state->members); !checked) return std::unexpected(std::move(checked.error()));
  // Finds the value again without its surrounding white space; skip_value needs checked text,
  // which this now is.
  const char* begin = skip_space(state->text.data(), state->text.data() + state->text.size());
  const char* end = skip_value(begin, state->text.data() + state->text.size());
  state->value = std::string_view(begin, static_cast<std::size_t>(end - begin));
  return JsonArgsText(std::move(state));
}

JsonTextValue JsonArgsText::value() const { return JsonTextValue(state_->value); }

std::size_t JsonArgsText::size() const { return state_->text.size(); }

std::optional<JsonTextValue> JsonArgsText::member(std::string_view key) const {
  if (!value().is_object()) return std::nullopt;
  for (auto it = state_->members.rbegin(); it != state_->members.rend(); ++it) {
    const std::string_view raw = it->key.substr(1, it->key.size() - 2);
    const bool same = raw.find('\\') == std::string_view::npos ? raw == key : decode_string(it->key) == key;
    if (same) return JsonTextValue(it->value);
  }
  return std::nullopt;
}

const nlohmann::json& JsonArgsText::json() const {
  // The lock makes the first conversion happen once. Later calls return the same kept value, whose
  // reference lasts as long as the State.
  std::lock_guard lock(state_->mutex);
  if (!state_->whole) state_->whole = to_json(state_->value);
  return *state_->whole;
}

const nlohmann::json* JsonArgsText::member_json(std::string_view key) const {
  // member() reads only what from_text wrote, so it runs before the lock is taken. The lock then
  // covers the cache lookup and the conversion.
  const auto found = member(key);
  if (!found) return nullptr;
  std::lock_guard lock(state_->mutex);
  auto it = state_->converted.find(key);
  if (it == state_->converted.end()) it = state_->converted.emplace(std::string(key), found->to_json()).first;
  return &it->second;
}

}  // namespace calvisk
