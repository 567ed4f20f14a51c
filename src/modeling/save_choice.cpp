/*
 * Turns a save-dialog path into a write target by forcing the extension and resolving the folder.
 */
#include "modeling/save_choice.hpp"

#include "modeling/name_text.hpp"

namespace calvisk {

std::expected<std::filesystem::path, std::string> resolve_save_choice(std::filesystem::path chosen,
                                                                      std::string_view extension) {
  bool renamed = false;
  if (chosen.filename().empty()) return std::unexpected(std::string(kSaveFileNameInvalid));
  // The comparison is in lower case: model.GLB with extension glb stays as it is, while model.txt
  // becomes model.glb and counts as renamed.
  if (lower_extension(chosen) != extension) {
    chosen.replace_extension(std::string(".") + std::string(extension));
    renamed = true;
  }
  const std::filesystem::path parent = chosen.parent_path();
  if (parent.empty()) return std::unexpected(std::string(kSavePathInvalid));
  std::error_code ec;
  // canonical needs the folder to exist and resolves any links in it; the file name is kept as
  // chosen.
  const std::filesystem::path folder = std::filesystem::canonical(parent, ec);
  if (ec) return std::unexpected(std::string(kSaveFolderUnreadablePrefix) + ec.message());
  std::filesystem::path target = folder / chosen.filename();
  // Only a renamed choice is checked; symlink_status looks at a link itself, so even a dangling
  // link at the new name refuses the choice.
  if (renamed && std::filesystem::symlink_status(target, ec).type() != std::filesystem::file_type::not_found) {
    return std::unexpected(std::string(kRenamedTargetExists));
  }
  return target;
}

}  // namespace calvisk
