#pragma once
// ASCII case folding for model ids and labels. The product's brand words keep their exact form through
// every fold, so that a rule comparing a folded text can match them as written.
#include <string>
#include <string_view>

namespace calvisk {

inline constexpr std::string_view kBrandWordOrvane = "Orvane";
inline constexpr std::string_view kBrandWordZelvi = "Zelvi";

// Only A-Z change; every other byte, and every occurrence of a brand word, stays as it is.
std::string ascii_lower_keeping_brand_words(std::string_view text);

// Only a-z change; every other byte, and every occurrence of a brand word, stays as it is.
std::string ascii_upper_keeping_brand_words(std::string_view text);

}  // namespace calvisk
