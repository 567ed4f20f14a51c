#pragma once
// Where a modeling command's files live: the project folder of the request's `outputDir` and
// `projectName` (the history's rule), its modeling folder "AI建模" and the project file in it. Computing a
// place creates nothing and never fails. Paths reach answers and messages as history/path_text.hpp
// writes them.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/folder.hpp"
#include "history/path_text.hpp"

namespace calvisk {

class Folders;

inline constexpr std::string_view kModelingFolderName = "AI建模";
inline constexpr std::string_view kRelativeRefFailed = "生成项目相对路径失败";

// The trimmed `outputDir` when it is not blank, else the default save root joined with the cleaned
// project name.
std::filesystem::path modeling_project_folder(const Folders& folders, const std::optional<std::string>& output_dir,
                                              std::string_view project_name);

// The project folder joined with "AI建模".
std::filesystem::path zendur_module_root(const Folders& folders, const std::optional<std::string>& output_dir,
                                         std::string_view project_name);

// The modeling folder (and `below` in it) made and opened beneath the project folder: the project folder is
// the page's, every folder under it is refused when it is a link.
std::expected<Folder, FileFailure> make_module_folder(const Folders& folders, const std::optional<std::string>& output_dir,
                                                      std::string_view project_name,
                                                      const std::filesystem::path& below = {});

// "project.json" in the modeling folder.
std::filesystem::path zendur_project_file_path(const Folders& folders, const std::optional<std::string>& output_dir,
                                               std::string_view project_name);

// The default save root joined with the cleaned project name (the export folder's fallback).
std::filesystem::path default_project_folder(const Folders& folders, std::string_view project_name);

// `path` relative to `root` with "/" separators, compared component by component as written; fails
// with kRelativeRefFailed when it does not lie under the root.
std::expected<std::string, std::string> project_relative_ref(const std::filesystem::path& root,
                                                             const std::filesystem::path& path);

}  // namespace calvisk
