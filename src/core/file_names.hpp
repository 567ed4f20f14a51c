#pragma once
// File names built from outside text (a project name, a suggested name, a task id) must fit the file
// system's limit of 255 bytes per name, which counts bytes, not characters: 80 Chinese characters are
// 240 bytes before any extension or temporary suffix. One helper cuts such names, always at a UTF-8
// character boundary, with the suffix counted in.
#include <cstddef>
#include <string>
#include <string_view>

namespace calvisk {

inline constexpr std::size_t kMaxFileNameBytes = 255;

// The longest start of `text` of at most `bytes` bytes that ends at a character boundary (an ill-formed
// byte counts as a character of its own, as in core/unicode.hpp).
std::string_view cut_at_char_boundary(std::string_view text, std::size_t bytes) noexcept;

// `stem` + `suffix`, the stem cut so that the whole name has at most `limit` bytes. The suffix is kept
// whole (a suffix longer than the limit is the caller's mistake and is cut too).
std::string fit_file_name(std::string_view stem, std::string_view suffix = {},
                          std::size_t limit = kMaxFileNameBytes);

}  // namespace calvisk
