#pragma once
// Which files count as project media, and the extension a generated image is saved with.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace calvisk {

// The image types of mime_from_extension, then "video/mp4" for mp4 and "video/webm" for webm (ASCII
// letters in any case); none for anything else.
std::optional<std::string_view> media_mime_from_extension(const std::filesystem::path& path);
// The same for a path given as text (no path object made, for walks over many files).
std::optional<std::string_view> media_mime_from_extension(std::string_view path);
inline std::optional<std::string_view> media_mime_from_extension(const char* path) {
  return media_mime_from_extension(std::string_view(path));
}

// "jpg", "webp", "gif" or "png" for an extension, a file name or a MIME type, by containment of "jpeg" or
// "jpg", then "webp", then "gif" (ASCII letters in any case); everything else, BMP included, is "png".
std::string_view normalize_image_extension(std::string_view text);

}  // namespace calvisk
