#pragma once
// Where project media lives: the default save root, a request's project folder and the pending folder.
// These rules are the only place that decides them; the image saving, the history commands, the video
// workspace and the modeling tools all call them. Nothing is cached and nothing is created: every call
// looks at the disk afresh, so a documents folder made later is picked up by the next call.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/folders.hpp"

namespace calvisk {

inline constexpr std::string_view kMakerFolder = "trelisk";
inline constexpr std::string_view kSaveRootFolder = "image";
inline constexpr std::string_view kFallbackSaveRootFolder = "generated";
inline constexpr std::string_view kPendingFolder = "pending-generated";
inline constexpr std::string_view kTempPendingFolder = "brimova-pending-generated";
inline constexpr std::string_view kLocalizedDocumentsFolder = "文档";
inline constexpr std::string_view kLocalizedDesktopFolder = "桌面";

// The first existing documents folder (OneDrive's "Documents" and "文档", then the personal OneDrive's,
// then the user's own) joined with "trelisk/image"; without one, "generated" in the application's local
// data folder; without that, "generated" in the current folder.
std::filesystem::path default_save_root(const Folders& folders);

// The trimmed output folder when it is not blank (used as it is; the project name is then ignored),
// otherwise the default save root joined with the project name made safe ("默认项目" when absent).
std::filesystem::path resolve_project_directory(const Folders& folders, const std::optional<std::string>& output_dir,
                                                const std::optional<std::string>& project_name);

// "pending-generated" in the application's local data folder; without one, "brimova-pending-generated"
// in the application's private temporary folder (never a shared, world-writable one).
std::filesystem::path pending_generated_dir(const Folders& folders);

}  // namespace calvisk
