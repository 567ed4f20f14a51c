#include "history/inline_image.hpp"

#include "core/base64.hpp"
#include "core/unicode.hpp"
#include "gateway/image_mime_sniffing.hpp"
#include "history/output_folders.hpp"

namespace calvisk {

std::optional<DecodedImage> decode_inline_image(std::string_view text, std::optional<std::string_view> type_hint,
                                                std::string_view source) {
  const std::string_view trimmed = trim_unicode_white_space(text);
  if (trimmed.empty() || trimmed.starts_with("<html") || trimmed.starts_with("<!doctype")) return std::nullopt;
  std::string_view declared;
  std::string_view payload;
  if (trimmed.starts_with("data:")) {
    constexpr std::string_view kMarker = ";base64,";
    const std::string_view rest = trimmed.substr(5);
    const std::size_t marker = rest.find(kMarker);
    if (marker == std::string_view::npos) return std::nullopt;
    declared = rest.substr(0, marker);
    payload = rest.substr(marker + kMarker.size());
  } else {
    declared = type_hint.value_or("image/png");
    payload = trimmed;
  }
  if (payload.size() < kInlineImageMinBase64Chars) return std::nullopt;
  // White space is outside the alphabet, so a text that decodes as it stands has none to strip: the
  // copy without it (a pass over every character) is made only when the direct decoding fails.
  auto bytes = base64_decode(payload);
  if (!bytes) {
    const std::string compact = strip_whitespace(payload);
    if (compact.size() < kInlineImageMinBase64Chars) return std::nullopt;
    bytes = base64_decode(compact);
  }
  if (!bytes || bytes->size() < kInlineImageMinBytes) return std::nullopt;
  DecodedImage image;
  image.mime = std::string(sniff_image_mime(std::string_view(*bytes)).value_or(declared));
  image.bytes = std::move(*bytes);
  image.source = std::string(source);
  return image;
}

}  // namespace calvisk
