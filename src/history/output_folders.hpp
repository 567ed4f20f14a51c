#pragma once
// The mode sub-folder a generation's images go to, and how their file names begin.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/folders.hpp"

namespace calvisk {

inline constexpr std::string_view kDefaultModeFolder = "自由生成";
inline constexpr std::string_view kDefaultImageStem = "生成图片";
inline constexpr std::size_t kImageStemCharLimit = 64;

// The folder of a mode label, compared byte for byte (no trimming, no case folding); aliases of older
// labels map to the current folder, and anything else to "自由生成".
std::string_view mode_folder(std::string_view mode);

struct GeneratedImageOutput {
  std::filesystem::path root;       // the project folder
  std::string folder;               // the mode folder's name
  std::filesystem::path directory;  // root / folder
};

GeneratedImageOutput resolve_generated_image_output(const Folders& folders,
                                                    const std::optional<std::string>& output_dir,
                                                    const std::optional<std::string>& project_name,
                                                    std::string_view mode);
// The command's answer: {"directory", "folder", "root"} as texts.
nlohmann::json generated_image_output_json(const GeneratedImageOutput& output);

// The start of a generated image's file name: forbidden characters become "-", blanks, dots and dashes
// are trimmed, the first 64 characters are kept (then trailing dots and blanks dropped), an empty result
// becomes "生成图片", and a Windows device name before the first dot gets a "_" in front.
std::string generated_image_stem(std::string_view name);

// The text without any Unicode White_Space character.
std::string strip_whitespace(std::string_view text);

}  // namespace calvisk
