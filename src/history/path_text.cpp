/*
 * Turns paths into UTF-8 text and takes the file name and extension by scanning the native bytes
 * for '/', without splitting the path into components. extension_of and file_name_text both go
 * through file_name_of.
 */
#include "history/path_text.hpp"

#include "core/unicode.hpp"

namespace calvisk {

std::string lossy_utf8(std::string_view bytes) {
  // Valid input is copied whole, with no per-character decoding.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Char c = decode_utf8_at(bytes, i);
    if (c.code_point == invalid_code_point) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(bytes.substr(i, c.size));
    }
    i += c.size;
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::optional<std::filesystem::path> file_name_of(const std::filesystem::path& path) {
  std::string_view text(path.native());
  for (;;) {
    while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
    if (text == ".") return std::nullopt;
    // Strips a trailing "/." and loops, so "a/b/./." ends as "a/b" before the name is taken.
    if (text.size() > 1 && text.ends_with("/.")) {
      text.remove_suffix(2);
      continue;
    }
    break;
  }
  if (text.empty() || text == "/") return std::nullopt;
  const std::size_t slash = text.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
  // ".." names a parent rather than a file, so it gives none.
  if (name.empty() || name == "..") return std::nullopt;
  return std::filesystem::path(std::string(name));
}

std::optional<std::string> file_name_text(const std::filesystem::path& path) {
  auto name = file_name_of(path);
  if (!name || !is_valid_utf8(name->native())) return std::nullopt;
  return name->native();
}

std::string extension_of(const std::filesystem::path& path) {
  const auto name = file_name_of(path);
  if (!name) return {};
  const std::string& text = name->native();
  const std::size_t dot = text.find_last_of('.');
  // A leading dot, as in ".bashrc", starts the name rather than an extension.
  if (dot == std::string::npos || dot == 0) return {};
  return text.substr(dot + 1);
}

}  // namespace calvisk
