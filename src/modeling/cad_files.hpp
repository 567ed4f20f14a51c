#pragma once
// CAD drawings: the file rule that a drawing must pass to be picked or analysed, and the pick itself,
// which approves the drawing's canonical path for analysis.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/dialogs.hpp"

namespace calvisk {

class ApprovedPaths;

inline constexpr std::uint64_t kCadFileLimit = 209'715'200;  // 200 MiB; the limit itself passes

inline constexpr std::string_view kCadNotAFile = "CAD_FILE_INVALID: 所选路径不是文件";
inline constexpr std::string_view kCadFileInvalidPrefix = "CAD_FILE_INVALID: ";
inline constexpr std::string_view kCadSizeInvalid = "CAD_FILE_SIZE_INVALID: CAD文件为空或超过200MB";
inline constexpr std::string_view kCadFormatUnsupported = "CAD_FORMAT_UNSUPPORTED: 仅支持DWG/DXF";

// A regular file of 1 byte to 200 MiB whose extension is dwg or dxf in any letter case, in that order.
std::expected<void, std::string> validate_cad_file(const std::filesystem::path& path,
                                                   const std::filesystem::file_status& status, std::uintmax_t size);

// A drawing that passed the rule, under its canonical path.
struct CadFile {
  std::filesystem::path path;  // canonical
  std::uintmax_t size = 0;
};

// The prefixes of a failed canonicalisation and metadata read, which the analysis and the pick word
// differently.
struct CadFileTexts {
  std::string_view canonical_failed;
  std::string_view metadata_failed;
};
// Canonicalises `path` and applies the rule to what it names.
std::expected<CadFile, std::string> resolve_cad_file(const std::filesystem::path& path, const CadFileTexts& texts);

// The open dialog for one drawing.
OpenDialogRequest cad_open_request();
// With the drawing the user chose: null when dismissed (nullopt); else {path, fileName, format, size} in
// that order, the path approved for analysis. The path is made canonical and looked at here, off the
// main thread: it may lie on a slow or hung mount.
std::expected<nlohmann::ordered_json, std::string> pick_cad_file(ApprovedPaths& approved,
                                                                 const std::optional<std::filesystem::path>& chosen);

}  // namespace calvisk
