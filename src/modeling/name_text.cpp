/*
 * Text helpers shared by the modeling commands; each builds and returns a new string and leaves
 * its input untouched.
 */
#include "modeling/name_text.hpp"

#include <algorithm>

#include "core/unicode.hpp"
#include "history/path_text.hpp"

namespace calvisk {

std::string trimmed(std::string_view text) { return std::string(trim_unicode_white_space(text)); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // Only the bytes 'A' to 'Z' move, by 32 ('A' 65 becomes 'a' 97); UTF-8 multibyte bytes are never
  // in that range, so they pass unchanged.
  std::ranges::transform(out, out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return out;
}

std::string lower_extension(const std::filesystem::path& path) {
  const std::string ext = path.extension().string();
  return ext.empty() ? std::string() : ascii_lower(std::string_view(ext).substr(1));
}

std::string file_name_or(const std::filesystem::path& path, std::string_view fallback) {
  return file_name_text(path).value_or(std::string(fallback));
}

}  // namespace calvisk
