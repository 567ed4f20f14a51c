#pragma once
// The one judgement of an image's type by its first bytes, for every image decoder.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace calvisk {

// "image/png", "image/jpeg", "image/webp" or "image/gif"; none for anything else.
std::optional<std::string_view> sniff_image_mime(std::span<const std::uint8_t> bytes);
std::optional<std::string_view> sniff_image_mime(std::string_view bytes);

}  // namespace calvisk
