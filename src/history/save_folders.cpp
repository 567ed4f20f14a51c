/*
 * Works out the save folders by probing candidate paths in a fixed order and falling back one step
 * at a time. Only default_save_root looks at the disk, through is_folder_at.
 * resolve_project_directory builds on it, and nothing here creates a folder.
 */
#include "history/save_folders.hpp"

#include <vector>

#include "core/file_queries.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

namespace calvisk {

std::filesystem::path default_save_root(const Folders& folders) {
  std::vector<std::filesystem::path> candidates;
  // Each cloud root that is present adds its English and its localized documents folder, so both
  // forms of the first root are tried before those of the second.
  for (const auto& root : {folders.onedrive(), folders.onedrive_consumer()}) {
    if (!root) continue;
    candidates.push_back(*root / "Documents");
    candidates.push_back(*root / kLocalizedDocumentsFolder);
  }
  candidates.push_back(folders.user_dir(UserDir::Documents));
  candidates.push_back(folders.home() / kLocalizedDocumentsFolder);
  // The first candidate that exists as a folder wins. For example, with no cloud roots and no user
  // Documents folder but a localized one under home, the result is home, then the localized
  // folder, then trelisk/image.
  for (const auto& candidate : candidates) {
    if (is_folder_at(candidate)) return candidate / kMakerFolder / kSaveRootFolder;
  }
  if (const auto local = folders.local_data(); !local.empty()) return local / kFallbackSaveRootFolder;
  std::error_code ec;
  auto current = std::filesystem::current_path(ec);
  // If even the current path cannot be read, "." stands in, so the result is then a relative path.
  if (ec) current = ".";
  return current / kFallbackSaveRootFolder;
}

std::filesystem::path resolve_project_directory(const Folders& folders, const std::optional<std::string>& output_dir,
                                                const std::optional<std::string>& project_name) {
  if (output_dir) {
    const std::string_view trimmed = trim_unicode_white_space(*output_dir);
    // A blank or whitespace-only output_dir falls through to the default root, so "  " never names
    // a folder.
    if (!trimmed.empty()) return std::filesystem::path(std::string(trimmed));
  }
  return default_save_root(folders) / sanitize_file_name(project_name.value_or(std::string(default_project_name)));
}

std::filesystem::path pending_generated_dir(const Folders& folders) {
  if (const auto local = folders.local_data(); !local.empty()) return local / kPendingFolder;
  auto temporary = folders.temporary();
  if (!temporary) return {};  // nowhere safe: creating it fails and the save reports that
  return *temporary / kTempPendingFolder;
}

}  // namespace calvisk
