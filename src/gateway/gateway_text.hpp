#pragma once
// Text steps of the gateway rules that core's text utilities do not already give.
#include <cstddef>
#include <string>
#include <string_view>

namespace calvisk::gateway_text {

// True when nothing but Unicode White_Space is in the text.
bool is_blank(std::string_view text);

// Equal when compared with A-Z folded to a-z.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// Ends with `suffix` when compared with A-Z folded to a-z.
bool ends_with_ignoring_ascii_case(std::string_view text, std::string_view suffix);

// Removes `suffix` from the end of `text` as long as the text ends with it.
void remove_all_suffixes(std::string_view& text, std::string_view suffix);

// The text without every "/" at its end.
std::string_view strip_trailing_slashes(std::string_view text);

// The byte length of the White_Space character that starts at `pos`, or 0 when none starts there.
std::size_t white_space_length_at(std::string_view text, std::size_t pos);

// The bytes read as UTF-8 with every invalid sequence (its maximal subpart, as the Unicode recommended
// practice has it) replaced by one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace calvisk::gateway_text
