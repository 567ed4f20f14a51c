/*
 * Folds ASCII letters to one case while copying each brand word through byte for byte. It scans
 * left to right and, at each position, tries every brand word before folding a single byte.
 */
#include "gateway/brand_words.hpp"

#include <array>

namespace calvisk {
namespace {

constexpr std::array kBrandWords{kBrandWordOrvane, kBrandWordZelvi};

template <typename Fold>
std::string fold_keeping_brand_words(std::string_view text, Fold fold) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    bool kept = false;
    for (const std::string_view word : kBrandWords) {
      // The match is case-sensitive, so "ORVANE" is folded like any other text, while "Orvane-PRO"
      // lowers to "Orvane-pro".
      if (text.substr(pos).starts_with(word)) {
        out.append(word);
        pos += word.size();
        kept = true;
        break;
      }
    }
    if (!kept) out += fold(text[pos++]);
  }
  return out;
}

}  // namespace

std::string ascii_lower_keeping_brand_words(std::string_view text) {
  return fold_keeping_brand_words(text, [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
}

std::string ascii_upper_keeping_brand_words(std::string_view text) {
  return fold_keeping_brand_words(text, [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
}

}  // namespace calvisk
