/*
 * Computes a modeling project's folders and files from the request's output folder and project
 * name. Every path starts from modeling_project_folder, which uses resolve_project_directory, so
 * the modeling commands follow that function's folder rule.
 */
#include "modeling/project_location.hpp"

#include <algorithm>

#include "core/file_writing.hpp"
#include "core/text.hpp"
#include "history/save_folders.hpp"
#include "platform/folders.hpp"

namespace calvisk {

std::filesystem::path default_project_folder(const Folders& folders, std::string_view project_name) {
  return default_save_root(folders) / sanitize_file_name(project_name);
}

std::filesystem::path modeling_project_folder(const Folders& folders, const std::optional<std::string>& output_dir,
                                              std::string_view project_name) {
  return resolve_project_directory(folders, output_dir, std::string(project_name));
}

std::filesystem::path zendur_module_root(const Folders& folders, const std::optional<std::string>& output_dir,
                                         std::string_view project_name) {
  return modeling_project_folder(folders, output_dir, project_name) / std::string(kModelingFolderName);
}

std::expected<Folder, FileFailure> make_module_folder(const Folders& folders, const std::optional<std::string>& output_dir,
                                                      std::string_view project_name, const std::filesystem::path& below) {
  // Only the part from the modeling folder down is given as the part to create: below = "exports"
  // makes kModelingFolderName/exports under the project folder, with kUserFolderMode.
  return Folder::make_below(modeling_project_folder(folders, output_dir, project_name),
                            std::filesystem::path(std::string(kModelingFolderName)) / below, kUserFolderMode);
}

std::filesystem::path zendur_project_file_path(const Folders& folders, const std::optional<std::string>& output_dir,
                                               std::string_view project_name) {
  return zendur_module_root(folders, output_dir, project_name) / "project.json";
}

std::expected<std::string, std::string> project_relative_ref(const std::filesystem::path& root,
                                                             const std::filesystem::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  // Walks the root's components in step with the path's; root /a/b against /a/b/c/d matches /, a
  // and b and leaves p at c, while a path shorter than the root fails.
  for (; r != root.end(); ++r, ++p) {
    // A trailing separator shows up as an empty last component of the root.
    if (r->empty() && std::next(r) == root.end()) break;
    if (p == path.end() || *r != *p) return std::unexpected(std::string(kRelativeRefFailed));
  }
  std::string ref;
  // The remaining components are joined with '/', skipping empty ones from a trailing separator,
  // so the example gives c/d.
  for (; p != path.end(); ++p) {
    if (p->empty()) continue;
    if (!ref.empty()) ref += '/';
    ref += p->string();
  }
  // Any backslash left in a component also becomes '/'.
  std::ranges::replace(ref, '\\', '/');
  return ref;
}

}  // namespace calvisk
