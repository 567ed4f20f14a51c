#pragma once
// Small text rules of the modeling commands' names: trimming, ASCII case, extensions, file names.
#include <filesystem>
#include <string>
#include <string_view>

namespace calvisk {

// The text without Unicode white space at either end.
std::string trimmed(std::string_view text);

// ASCII letters lowered, everything else kept.
std::string ascii_lower(std::string_view text);

// The extension without its dot, ASCII-lowered ("" when there is none).
std::string lower_extension(const std::filesystem::path& path);

// The final component when it is valid UTF-8, else the fallback.
std::string file_name_or(const std::filesystem::path& path, std::string_view fallback);

}  // namespace calvisk
