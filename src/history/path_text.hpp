#pragma once
// Paths as the text that answers and stored JSON carry. Linux paths are bytes; what is not valid UTF-8
// becomes U+FFFD, so the text is always valid (and a path that needed replacing cannot be rebuilt from it).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace calvisk {

// The bytes as UTF-8 text, each ill-formed byte replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

std::string path_text(const std::filesystem::path& path);

// The final component of the path, ignoring trailing separators and "." components; none when the path
// ends in a root or in "..", or is empty.
std::optional<std::filesystem::path> file_name_of(const std::filesystem::path& path);

// The file name as text; none when there is no file name or it is not valid UTF-8.
std::optional<std::string> file_name_text(const std::filesystem::path& path);

// The extension of the final component without its dot ("" when there is none).
std::string extension_of(const std::filesystem::path& path);

}  // namespace calvisk
