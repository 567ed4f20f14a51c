// Folders that must be ours alone (the temporary folder, the key folder): made 0700, and refused when an
// existing one is a symlink, belongs to someone else or lets others in.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace calvisk {

inline constexpr std::string_view kFolderNotPrivate = "folder is not private to this user: ";
inline constexpr std::string_view kFolderNotCreated = "cannot create folder ";

// Makes dir (its parent must exist) or checks the one that is there.
std::expected<void, std::string> make_private_dir(const std::filesystem::path& dir);

// Checks an existing folder without creating it.
std::expected<void, std::string> check_private_dir(const std::filesystem::path& dir);

}  // namespace calvisk
