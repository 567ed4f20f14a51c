/*
 * Maps file extensions to media types, adding mp4 and webm video to the image mapping, and reduces
 * a type or extension text to one of four image extensions.
 */
#include "history/media_types.hpp"

#include "core/text.hpp"
#include "history/path_text.hpp"

namespace calvisk {

namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::optional<std::string_view> media_mime_from_extension(const std::filesystem::path& path) {
  return media_mime_from_extension(std::string_view(path.native()));
}

std::optional<std::string_view> media_mime_from_extension(std::string_view path) {
  if (auto image = mime_from_extension(path)) return image;
  // The extension is compared after ASCII lowercasing, so "MP4" matches; the image extensions have
  // already been tried.
  const std::string extension = lower_ascii(extension_of(std::filesystem::path(path)));
  if (extension == "mp4") return "video/mp4";
  if (extension == "webm") return "video/webm";
  return std::nullopt;
}

std::string_view normalize_image_extension(std::string_view text) {
  const std::string lowered = lower_ascii(text);
  // Matching is by substring: "image/jpeg" and "JPG" both give "jpg", and anything unmatched,
  // empty text included, gives "png".
  if (lowered.find("jpeg") != std::string::npos || lowered.find("jpg") != std::string::npos) return "jpg";
  if (lowered.find("webp") != std::string::npos) return "webp";
  if (lowered.find("gif") != std::string::npos) return "gif";
  return "png";
}

}  // namespace calvisk
