#pragma once
// The media files of a project folder, newest first, as ProjectImageRow objects for the history views.
// The walk goes four folder levels below the project folder, skips links and the history's own folders,
// and keeps only the `limit` newest files in a bounded heap, so memory stays proportional to the limit
// however large the tree; sidecars are read only for the rows answered.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/folders.hpp"
#include "platform/shell.hpp"

namespace calvisk {

inline constexpr std::uint64_t kDefaultProjectImageLimit = 60;
inline constexpr std::uint64_t kMaxProjectImageLimit = 200;
inline constexpr int kMediaWalkDepthLimit = 5;  // folders at this depth are not read
inline constexpr std::string_view kReadHistoryFolderFailed = "读取历史目录失败: ";

struct MediaFileEntry {
  std::uint64_t modified_ms = 0;
  std::filesystem::path path;
  std::filesystem::path relative;  // below the project folder, by which the file is reached again
};

class Folder;

// 60 when absent, 1 for 0, at most 200.
std::uint64_t clamp_project_image_limit(std::optional<std::uint64_t> limit);

// Walks `folder` (at `relative` below the project folder, `depth` levels down), keeping the `limit` newest
// media files in `selection` (a min-heap on (modified_ms, path) that the walk maintains). Subfolders are
// opened beneath the folder's descriptor: a link, or a folder swapped for one while the walk runs, is
// never followed.
std::expected<void, std::string> collect_media_files(const Folder& folder, const std::filesystem::path& relative,
                                                     int depth, std::size_t limit,
                                                     std::vector<MediaFileEntry>& selection);

// One row: {"id", "name", "file_name", "file_path", "mime", "size", "modified_ms", "created_at", "metadata"}
// in this order; none when the file is gone or no regular file now, or has no media type. The file and its
// sidecar are reached beneath the project folder's descriptor, never through a link.
std::optional<nlohmann::ordered_json> build_project_image_row(const Folder& project, const MediaFileEntry& entry);

// The same row for a file the caller describes itself (a finished recording).
nlohmann::ordered_json project_image_row(const std::filesystem::path& path, std::string_view mime, std::uint64_t size,
                                         std::uint64_t modified_ms, const nlohmann::json& metadata);

std::expected<nlohmann::ordered_json, std::string> list_project_media(const std::filesystem::path& folder,
                                                                      std::uint64_t limit);


inline constexpr std::string_view kListTaskFailed = "读取历史任务失败: ";

// The whole command: the body on the blocking pool, then every listed file allowed in the asset scope.
std::expected<nlohmann::ordered_json, std::string> list_project_images_task(
    const Folders& folders, AssetScope& scope, const std::optional<std::string>& output_dir,
    const std::optional<std::string>& project_name, std::optional<std::uint64_t> limit);

// Milliseconds since 1970 of a modification time; 0 before 1970.
std::uint64_t modified_ms_of(std::int64_t seconds, std::int64_t nanoseconds);

}  // namespace calvisk
