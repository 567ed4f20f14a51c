/*
 * Cuts names to a byte limit at UTF-8 character boundaries; fit_file_name gives the stem whatever
 * room the suffix leaves.
 */
#include "core/file_names.hpp"

#include "core/unicode.hpp"

namespace calvisk {

std::string_view cut_at_char_boundary(std::string_view text, std::size_t bytes) noexcept {
  if (text.size() <= bytes) return text;
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t next = end + decode_utf8_at(text, end).size;
    // For "héllo" and 2 bytes: "h" ends at 1, "é" would end at 3, so only "h" is kept.
    if (next > bytes) break;
    end = next;
  }
  return text.substr(0, end);
}

std::string fit_file_name(std::string_view stem, std::string_view suffix, std::size_t limit) {
  if (suffix.size() >= limit) return std::string(cut_at_char_boundary(suffix, limit));
  std::string name(cut_at_char_boundary(stem, limit - suffix.size()));
  name += suffix;
  return name;
}

}  // namespace calvisk
