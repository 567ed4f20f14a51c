/*
 * Provides byte and text helpers: file-name and task-id cleaning, extension-to-MIME lookup, hex
 * encoding, SHA-256 hex digests, character-based truncation and substring replacement. File-name
 * cleaning runs in stages: it replaces forbidden code points, trims white space, strips dots, cuts
 * to the character limit and then fits the byte limit. UTF-8 is walked with decode_utf8_at, so
 * ill-formed bytes pass through unchanged.
 */
#include "core/text.hpp"

#include "core/file_names.hpp"
#include "core/sha256.hpp"
#include "core/unicode.hpp"

namespace calvisk {

namespace {

constexpr char lower_ascii(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool is_forbidden_file_name_char(char32_t c) noexcept {
  switch (c) {
    case U'"':
    case U'*':
    case U'/':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'\\':
    case U'|':
      return true;
    default:
      return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  }
}

constexpr bool is_task_id_char(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::string to_byte_string(ByteView bytes) { return std::string(bytes.chars()); }

std::optional<std::string_view> mime_from_extension(std::string_view path) noexcept {
  // The final component, as a path library sees it: trailing separators and "." components do not
  // count ("photo.png/" and "photo.png/." name photo.png).
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // Example: "a/photo.png/./" loses its trailing slash, then "/.", then is checked again,
    // leaving "a/photo.png". The size > 1 guards keep a lone "/".
    if (path.size() > 1 && path.ends_with("/.")) {
      path.remove_suffix(2);
      continue;
    }
    break;
  }
  const std::size_t slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.find_last_of('.');
  // dot == 0 rejects names like ".png", which have no extension. ".." must be named outright
  // because its last dot is at index 1.
  if (dot == std::string_view::npos || dot == 0 || name == "..") {
    return std::nullopt;
  }
  const std::string_view extension = name.substr(dot + 1);
  // The longest known extension has four letters; anything longer, or non-ASCII, cannot match.
  if (extension.empty() || extension.size() > 4) {
    return std::nullopt;
  }
  // The size check above guarantees the extension fits this four-byte buffer, so no allocation is
  // needed.
  std::array<char, 4> lowered{};
  for (std::size_t i = 0; i < extension.size(); ++i) {
    lowered[i] = lower_ascii(extension[i]);
  }
  const std::string_view key(lowered.data(), extension.size());
  struct Entry {
    std::string_view extension;
    std::string_view mime;
  };
  static constexpr std::array<Entry, 6> table{{{"jpg", "image/jpeg"},
                                              {"jpeg", "image/jpeg"},
                                              {"png", "image/png"},
                                              {"webp", "image/webp"},
                                              {"gif", "image/gif"},
                                              {"bmp", "image/bmp"}}};
  for (const Entry& entry : table) {
    if (entry.extension == key) {
      return entry.mime;
    }
  }
  return std::nullopt;
}

void append_hex_lower(ByteView bytes, std::string& out) {
  static constexpr char digits[] = "0123456789abcdef";
  const std::size_t start = out.size();
  // Growing once and writing through a pointer adds exactly two characters per byte after the
  // existing contents; byte 0xA7 becomes "a7".
  out.resize(start + bytes.size() * 2);
  char* p = out.data() + start;
  for (const std::uint8_t b : bytes.bytes()) {
    *p++ = digits[b >> 4];
    *p++ = digits[b & 0x0F];
  }
}

std::string sha256_hex(ByteView bytes) {
  std::string out;
  out.reserve(64);
  append_hex_lower(sha256(bytes), out);
  return out;
}

std::string replace_forbidden_file_name_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = decode_utf8_at(text, i);
    if (is_forbidden_file_name_char(c.code_point)) {
      out.push_back('-');
    } else {
      // Copying the original c.size bytes keeps ill-formed sequences as they were instead of
      // re-encoding them.
      out.append(text.substr(i, c.size));
    }
    i += c.size;
  }
  return out;
}

std::string sanitize_file_name(std::string_view name) {
  const std::string replaced = replace_forbidden_file_name_chars(name);
  std::string_view rest = trim_unicode_white_space(replaced);
  // Nothing but dots, or nothing at all, is left after trimming; for example " .. " becomes
  // default_project_name.
  const std::size_t first = rest.find_first_not_of('.');
  if (first == std::string_view::npos) {
    return std::string(default_project_name);
  }
  // For "..a.b..", first is 2 and the last non-dot is at 4, leaving "a.b".
  rest = rest.substr(first, rest.find_last_not_of('.') - first + 1);
  // 80 characters of most scripts take more than the 255 bytes a file name may have.
  return fit_file_name(truncate_chars(rest, file_name_char_limit));
}

std::string sanitize_task_id(std::string_view id, std::size_t limit) {
  std::string out;
  for (const char c : id) {
    // The limit counts kept characters only: "a!b" with limit 2 gives "ab".
    if (out.size() >= limit) {
      break;
    }
    // Bytes of multi-byte characters are all >= 0x80, so they never pass this test.
    if (is_task_id_char(c)) {
      out.push_back(c);
    }
  }
  return out;
}

std::string truncate_chars(std::string_view text, std::size_t limit) {
  // The character limit is turned into a byte length first, because substr counts bytes.
  return std::string(text.substr(0, prefix_bytes_for_chars(text, limit)));
}

std::string replace_all(std::string_view text, std::string_view what, std::string_view with) {
  // An empty pattern would match at every position without advancing.
  if (what.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  // The search resumes after each match: replacing "aa" with "b" in "aaa" gives "ba".
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, from)) {
    out.append(text, from, at - from);
    out += with;
    from = at + what.size();
  }
  out.append(text, from);
  return out;
}

}  // namespace calvisk
