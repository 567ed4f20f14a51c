/*
 * Names an image type from its leading signature bytes, checked in a fixed order; empty, short or
 * unknown input gets none.
 */
#include "gateway/image_mime_sniffing.hpp"

namespace calvisk {

std::optional<std::string_view> sniff_image_mime(std::string_view bytes) {
  using namespace std::string_view_literals;
  if (bytes.starts_with("\x89PNG\r\n\x1A\n"sv)) return "image/png";
  if (bytes.starts_with("\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (bytes.size() >= 12 && bytes.starts_with("RIFF"sv) && bytes.substr(8, 4) == "WEBP"sv) return "image/webp";
  if (bytes.starts_with("GIF87a"sv) || bytes.starts_with("GIF89a"sv)) return "image/gif";
  return std::nullopt;
}

std::optional<std::string_view> sniff_image_mime(std::span<const std::uint8_t> bytes) {
  // Reads the bytes as chars in place, so both overloads share one set of checks.
  return sniff_image_mime(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace calvisk
