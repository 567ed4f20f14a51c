#pragma once
// Questions about a name on disk that decide nothing by themselves: what a command then opens is checked
// again on the descriptor (core/file_reading.hpp). Answers are false when the name cannot be looked up.
#include <filesystem>
#include <optional>

namespace calvisk {

// Following links.
bool is_regular_file_at(const std::filesystem::path& path);
bool is_folder_at(const std::filesystem::path& path);
// Without following links: a regular file under that very name (not a link to one).
bool is_plain_file_at(const std::filesystem::path& path);
// Without following links: anything at all under that name.
bool exists_at(const std::filesystem::path& path);

// True when both paths name one existing file (device and inode, links followed).
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// The folder part of a path, "." for a bare file name; none for a root or an empty path.
std::optional<std::filesystem::path> parent_folder_of(const std::filesystem::path& path);

}  // namespace calvisk
