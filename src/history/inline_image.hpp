#pragma once
// Images that arrive as text (data URLs, bare base64) turned into bytes. Strict about what counts as an
// image: HTML pages, short payloads, bad base64 and tiny results yield nothing, and the bytes' own
// signature wins over any declared type.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace calvisk {

inline constexpr std::size_t kInlineImageMinBase64Chars = 80;
inline constexpr std::size_t kInlineImageMinBytes = 256;

// One image to save: the encoded file as received, its type and where in a reply it came from.
struct DecodedImage {
  std::string bytes;
  std::string mime;
  std::string source;
};
using GeneratedImageData = DecodedImage;

// A data URL (its own type; the hint unused) or bare base64 (the hint, else "image/png").
std::optional<DecodedImage> decode_inline_image(std::string_view text, std::optional<std::string_view> type_hint,
                                                std::string_view source);

}  // namespace calvisk
