#include "core/json_large.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <simdjson.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "core/json_file_bytes.hpp"
#include "core/unicode.hpp"
#include "core/text.hpp"

namespace calvisk {
namespace {

// Runs of a string longer than this are copied in pieces of this size, handing the text's pages back
// between pieces when the text is a mapped file, so that the text and the value are not both held whole.
constexpr std::size_t kCopyPiece = std::size_t{1} << 20;

// Backs [begin, begin + size) with memory in one call, which costs far less than a fault per page; where
// the kernel does not offer it, the pages fault in as they are written.
void populate_for_writing(char* begin, std::size_t size) noexcept {
#ifdef MADV_POPULATE_WRITE
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto first = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) / page * page;
  const auto last = (reinterpret_cast<std::uintptr_t>(begin) + size) / page * page;
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#else
  (void)begin;
  (void)size;
#endif
}

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Four hexadecimal digits at p, or -1.
long hex4(const char* p) {
  long value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_digit_value(p[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// A number that std::from_chars puts out of range: strtod's answer in the "C" locale, as the small path's
// parser gets it (a tiny value becomes 0 or a subnormal, a huge one infinity).
double strtod_c(const char* begin, const char* end) {
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
  const std::string token(begin, end);  // strtod wants a terminated text
  return ::strtod_l(token.c_str(), nullptr, c_locale);
}

// Builds the value from the text and simdjson's structural indexes: the offsets of every bracket, brace,
// colon and comma, of every string's opening quote and of every other token's first byte. Each byte
// between the tokens it reads must be white space, so nothing the indexer passed over goes unchecked.
template <class Json>
class Builder {
 public:
  Builder(std::string_view text, const std::uint32_t* indexes, std::size_t count, JsonReadOptions options,
          JsonFileBytes* source)
      : text_(text), indexes_(indexes), count_(count), options_(options), source_(source) {}

  bool build(Json& root);
  std::size_t failed_at() const { return failed_at_; }

 private:
  using array_t = typename Json::array_t;
  using object_t = typename Json::object_t;

  enum class Want { Value, FirstInArray, FirstInObject, Key, AfterValue };
  struct Open {
    Json* container;
    bool object;
  };

  bool fail(std::size_t at) {
    failed_at_ = at;
    return false;
  }
  bool next(std::size_t& at);
  bool white_until(std::size_t end) const;
  bool string(std::size_t at, std::string& out);
  bool escape(const char*& p, const char* limit, std::string& out);
  void append(std::string& out, const char* from, std::size_t size);
  bool number(std::size_t at, Json& slot);
  bool literal(std::size_t at, std::string_view word);
  bool scalar(std::size_t at, Json& slot);

  std::string_view text_;
  const std::uint32_t* indexes_;
  std::size_t count_;
  JsonReadOptions options_;
  JsonFileBytes* source_;  // the file the text is, when it is one
  std::size_t next_ = 0;    // the next structural index to read
  std::size_t cursor_ = 0;  // bytes before it are read
  std::size_t failed_at_ = 0;
};

template <class Json>
bool Builder<Json>::white_until(std::size_t end) const {
  if (end < cursor_) return false;
  for (std::size_t i = cursor_; i < end; ++i) {
    if (!is_white(text_[i])) return false;
  }
  return true;
}

template <class Json>
bool Builder<Json>::next(std::size_t& at) {
  if (next_ == count_) return fail(text_.size());
  at = indexes_[next_++];
  if (at >= text_.size() || !white_until(at)) return fail(cursor_);
  cursor_ = at + 1;
  return true;
}

template <class Json>
void Builder<Json>::append(std::string& out, const char* from, std::size_t size) {
  if (size <= kCopyPiece || source_ == nullptr) {
    out.append(from, size);
    return;
  }
  while (size > 0) {
    const std::size_t piece = std::min(size, kCopyPiece);
    // The string was reserved up to its first quote, which holds all of it unless an escaped quote came
    // first; past the reservation the string grows as strings do.
    populate_for_writing(out.data() + out.size(), std::min(piece, out.capacity() - out.size()));
    out.append(from, piece);
    from += piece;
    size -= piece;
    source_->release_before(from);
  }
}

// An escape at p (a backslash), decoded into out; p moves past it. The rules are nlohmann's: the eight
// one-letter escapes, and \u with four hexadecimal digits where a high surrogate must be followed by an
// escaped low one and a low one may not stand alone; \u0000 is a character like any other.
template <class Json>
bool Builder<Json>::escape(const char*& p, const char* limit, std::string& out) {
  if (limit - p < 2) return false;
  switch (p[1]) {
    case '"': out += '"'; break;
    case '\\': out += '\\'; break;
    case '/': out += '/'; break;
    case 'b': out += '\b'; break;
    case 'f': out += '\f'; break;
    case 'n': out += '\n'; break;
    case 'r': out += '\r'; break;
    case 't': out += '\t'; break;
    case 'u': {
      if (limit - p < 6) return false;
      long cp = hex4(p + 2);
      if (cp < 0) return false;
      p += 6;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (limit - p < 6 || p[0] != '\\' || p[1] != 'u') return false;
        const long low = hex4(p + 2);
        if (low < 0xDC00 || low > 0xDFFF) return false;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        p += 6;
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        return false;
      }
      append_utf8(out, static_cast<char32_t>(cp));
      return true;
    }
    default: return false;
  }
  p += 2;
  return true;
}

// The string whose opening quote is at `at`. It must close before the next structural index; the indexer
// has already refused control characters inside strings and invalid UTF-8 anywhere.
template <class Json>
bool Builder<Json>::string(std::size_t at, std::string& out) {
  const char* const data = text_.data();
  const char* p = data + at + 1;
  const char* const limit = data + (next_ < count_ ? std::min<std::size_t>(indexes_[next_], text_.size()) : text_.size());
  out.clear();
  const char* quote = nullptr;  // the first quote at or after p; kept until an escape passes it
  for (bool first = true;; first = false) {
    if (quote == nullptr || quote < p) {
      quote = p < limit ? static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(limit - p))) : nullptr;
      if (quote == nullptr) return fail(at);
    }
    if (first) out.reserve(static_cast<std::size_t>(quote - p));
    const auto* backslash = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(quote - p)));
    if (backslash == nullptr) {
      append(out, p, static_cast<std::size_t>(quote - p));
      cursor_ = static_cast<std::size_t>(quote - data) + 1;
      return true;
    }
    append(out, p, static_cast<std::size_t>(backslash - p));
    p = backslash;
    if (!escape(p, limit, out)) return fail(static_cast<std::size_t>(backslash - data));
  }
}

// The number at `at`, by JSON's grammar. Its kind follows nlohmann: without fraction or exponent a
// negative number is an integer and any other an unsigned, unless it does not fit, when it becomes a
// float; a float that overflows is refused.
template <class Json>
bool Builder<Json>::number(std::size_t at, Json& slot) {
  const char* const begin = text_.data() + at;
  const char* const end = text_.data() + text_.size();
  const char* p = begin;
  const bool negative = *p == '-';
  if (negative) ++p;
  if (p == end || !is_digit(*p)) return fail(at);
  if (*p == '0') {
    ++p;
  } else {
    while (p < end && is_digit(*p)) ++p;
  }
  bool integral = true;
  if (p < end && *p == '.') {
    ++p;
    if (p == end || !is_digit(*p)) return fail(at);
    while (p < end && is_digit(*p)) ++p;
    integral = false;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !is_digit(*p)) return fail(at);
    while (p < end && is_digit(*p)) ++p;
    integral = false;
  }
  cursor_ = static_cast<std::size_t>(p - text_.data());
  if (integral) {
    if (negative) {
      std::int64_t value = 0;
      if (std::from_chars(begin, p, value).ec == std::errc{}) {
        slot = value;
        return true;
      }
    } else {
      std::uint64_t value = 0;
      if (std::from_chars(begin, p, value).ec == std::errc{}) {
        slot = value;
        return true;
      }
    }
  }
  double value = 0;
  const auto parsed = std::from_chars(begin, p, value);
  if (parsed.ec == std::errc::result_out_of_range) {
    value = strtod_c(begin, p);
  } else if (parsed.ec != std::errc{} || parsed.ptr != p) {
    return fail(at);
  }
  if (!std::isfinite(value)) return fail(at);
  slot = value;
  return true;
}

template <class Json>
bool Builder<Json>::literal(std::size_t at, std::string_view word) {
  if (text_.substr(at, word.size()) != word) return fail(at);
  cursor_ = at + word.size();
  return true;
}

template <class Json>
bool Builder<Json>::scalar(std::size_t at, Json& slot) {
  switch (text_[at]) {
    case '"': {
      std::string value;
      if (!string(at, value)) return false;
      slot = std::move(value);
      return true;
    }
    case 't':
      if (!literal(at, "true")) return false;
      slot = true;
      return true;
    case 'f':
      if (!literal(at, "false")) return false;
      slot = false;
      return true;
    case 'n':
      if (!literal(at, "null")) return false;
      slot = nullptr;
      return true;
    default:
      if (text_[at] == '-' || is_digit(text_[at])) return number(at, slot);
      return fail(at);
  }
}

// One pass over the indexes with an explicit stack of open containers, so nesting costs no native stack.
// A value's slot is created in its container before the value is read; containers are only appended to
// once their open child is closed, so the slots on the stack stay where they are.
template <class Json>
bool Builder<Json>::build(Json& root) {
  std::vector<Open> open;
  Json* slot = &root;
  Want want = Want::Value;
  std::string key;
  for (;;) {
    if (want == Want::AfterValue && open.empty()) {
      if (next_ != count_) return fail(indexes_[next_]);
      if (!white_until(text_.size())) return fail(cursor_);
      return true;
    }
    std::size_t at = 0;
    if (!next(at)) return false;
    const char c = text_[at];
    switch (want) {
      case Want::FirstInArray:
        if (c == ']') {
          open.pop_back();
          want = Want::AfterValue;
          continue;
        }
        {
          auto& elements = *open.back().container->template get_ptr<array_t*>();
          elements.emplace_back();
          slot = &elements.back();
        }
        [[fallthrough]];
      case Want::Value:
        if (c == '{' || c == '[') {
          if (open.size() >= json_max_depth) return fail(at);
          *slot = c == '{' ? Json::object() : Json::array();
          open.push_back({slot, c == '{'});
          want = c == '{' ? Want::FirstInObject : Want::FirstInArray;
          continue;
        }
        if (!scalar(at, *slot)) return false;
        want = Want::AfterValue;
        continue;
      case Want::FirstInObject:
        if (c == '}') {
          open.pop_back();
          want = Want::AfterValue;
          continue;
        }
        [[fallthrough]];
      case Want::Key: {
        if (c != '"' || !string(at, key)) return fail(at);
        std::size_t colon = 0;
        if (!next(colon)) return false;
        if (text_[colon] != ':') return fail(colon);
        auto& members = *open.back().container->template get_ptr<object_t*>();
        auto [member, inserted] = members.emplace(std::move(key), Json());
        if (!inserted && options_.refuse_duplicate_keys) return fail(at);
        slot = &member->second;
        want = Want::Value;
        continue;
      }
      case Want::AfterValue: {
        const Open& top = open.back();
        if (c == ',') {
          if (top.object) {
            want = Want::Key;
          } else {
            auto& elements = *top.container->template get_ptr<array_t*>();
            elements.emplace_back();
            slot = &elements.back();
            want = Want::Value;
          }
          continue;
        }
        if (c != (top.object ? '}' : ']')) return fail(at);
        open.pop_back();
        continue;
      }
    }
  }
}

template <class Json>
std::expected<Json, std::string> small_path(std::string_view text, JsonReadOptions options) {
  if constexpr (std::is_same_v<Json, nlohmann::ordered_json>) {
    return json_parse_ordered(text, options);
  } else {
    return json_parse(text, options);
  }
}

// What the small path says of a text this reader refused. Both read the same grammar, so it refuses too;
// should it not, the place where this reader stopped is all there is to say.
std::string refusal_text(std::string_view text, JsonReadOptions options, std::size_t failed_at) {
  if (auto valid = json_validate(text, options); !valid) return std::move(valid.error());
  return "JSON text refused at byte " + std::to_string(failed_at);
}

template <class Json>
std::expected<Json, std::string> parse_large(std::string_view text, JsonReadOptions options, JsonFileBytes* source) {
  // simdjson indexes at most 4 GiB; empty text has nothing to index.
  if (text.empty() || text.size() > simdjson::SIMDJSON_MAXSIZE_BYTES) return small_path<Json>(text, options);
  try {
    std::unique_ptr<simdjson::internal::dom_parser_implementation> indexer;
    const simdjson::implementation* implementation = simdjson::get_active_implementation();
    if (auto error = implementation->create_dom_parser_implementation(text.size(), json_max_depth, indexer);
        error != simdjson::SUCCESS) {
      return std::unexpected(std::string(simdjson::error_message(error)));
    }
    std::size_t failed_at = 0;
    if (indexer->stage1(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(),
                        simdjson::stage1_mode::regular) == simdjson::SUCCESS) {
      Builder<Json> builder(text, indexer->structural_indexes.get(), indexer->n_structural_indexes, options, source);
      Json root;
      if (builder.build(root)) return root;
      failed_at = builder.failed_at();
    }
    indexer.reset();
    return std::unexpected(refusal_text(text, options, failed_at));
  } catch (const std::exception& e) {
    // bad_alloc for absurd input, as on the small path.
    return std::unexpected(std::string(e.what()));
  }
}

std::string system_error_text(int error) { return std::strerror(error); }

}  // namespace

std::expected<nlohmann::json, std::string> json_parse_large(std::string_view text, JsonReadOptions options) {
  return parse_large<nlohmann::json>(text, options, nullptr);
}

std::expected<nlohmann::ordered_json, std::string> json_parse_large_ordered(std::string_view text,
                                                                            JsonReadOptions options) {
  return parse_large<nlohmann::ordered_json>(text, options, nullptr);
}

std::expected<nlohmann::json, JsonFileFailure> json_read_file(int fd, const JsonFileOptions& options) {
  auto bytes = JsonFileBytes::load(fd, options.private_file, options.max_bytes);
  if (!bytes) return std::unexpected(JsonFileFailure{JsonFileFailureKind::Unreadable, system_error_text(bytes.error())});
  if (bytes->over_limit()) return std::unexpected(JsonFileFailure{JsonFileFailureKind::TooLarge, {}});
  auto parsed = parse_large<nlohmann::json>(bytes->bytes(), options.json, &*bytes);
  if (!parsed) return std::unexpected(JsonFileFailure{JsonFileFailureKind::NotJson, std::move(parsed.error())});
  return std::move(*parsed);
}

std::expected<nlohmann::json, JsonFileFailure> json_read_file(const std::filesystem::path& path,
                                                              const JsonFileOptions& options) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(JsonFileFailure{JsonFileFailureKind::Unreadable, system_error_text(errno)});
  auto parsed = json_read_file(fd, options);
  ::close(fd);
  return parsed;
}

}  // namespace calvisk
