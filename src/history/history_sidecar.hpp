#pragma once
// The history sidecar: one JSON document beside each saved image or video, in the folder
// ".history-metadata" next to it, named after the media file's full name + ".history.json". Older
// versions kept it beside the media file itself (the legacy location); it is read there, moved into the
// folder by the first write and never written there again.
//
// Replacing a sidecar is one atomic step through the file layer: a temporary file of its own, flushed,
// renamed over the sidecar, then the folder flushed. A crash leaves the old document or the new one, never
// neither; the next write removes an abandoned temporary of the client's own. A ".bak" left by
// older versions (which moved the old document aside first) is read while the sidecar itself is missing,
// and removed only once a new sidecar is in place.
//
// Writers of sidecars share one process-wide lock, so two writers never interleave on one document. Code
// that also holds the history save lock takes that one first, then this.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/file_steps.hpp"

namespace calvisk {

class Folder;

inline constexpr std::string_view kSidecarFolder = ".history-metadata";
inline constexpr std::string_view kSidecarSuffix = ".history.json";
inline constexpr std::string_view kSidecarBackupSuffix = ".history.json.bak";
inline constexpr std::string_view kSidecarNameWithoutFile = "generated-image";
inline constexpr std::uint64_t kSidecarReadLimit = 2'097'152;  // bytes; a larger file counts as absent

inline constexpr std::string_view kSidecarFolderFailed = "创建生成历史日志目录失败 ";
inline constexpr std::string_view kSidecarCreateFailed = "写入生成历史详情失败 ";
inline constexpr std::string_view kSidecarWriteFailed = "提交生成历史详情失败 ";
inline constexpr std::string_view kSidecarRenameFailed = "保存生成历史详情失败 ";

std::filesystem::path history_sidecar_path(const std::filesystem::path& media);
std::filesystem::path legacy_history_sidecar_path(const std::filesystem::path& media);
// Where older versions kept the previous document while replacing it.
std::filesystem::path history_sidecar_backup_path(const std::filesystem::path& media);

// The sidecar's document; none when there is none that reads (missing, a link, not a regular file, above
// 2 MiB, not JSON). Candidates in order: the sidecar, its ".bak" while the sidecar is missing, the legacy file.
// A document found only in the legacy file is written as the sidecar (failure ignored).
std::optional<nlohmann::json> read_history_sidecar(const std::filesystem::path& media);
// The same where the media's folder is already open: ".history-metadata" is opened beneath it, never
// through a link.
std::optional<nlohmann::json> read_history_sidecar_in(const Folder& media_folder, const std::filesystem::path& media);
// The same, but a candidate that could not be looked at for want of descriptors or memory is a failure,
// not a missing sidecar: a listing must not show the media without its history for that.
std::expected<std::optional<nlohmann::json>, FileFailure> find_history_sidecar_in(const Folder& media_folder,
                                                                                  const std::filesystem::path& media);

// Writes a copy of the value, with "imageFileName" and "imageFilePath" set when it is an object, as the
// media's sidecar (pretty, two-space indent, no final newline); then removes a leftover ".bak" and the
// legacy file.
std::expected<void, std::string> write_history_sidecar(const std::filesystem::path& media, const nlohmann::json& value);
// The same where the media's folder is already open: ".history-metadata" is opened (or made) beneath it,
// never through a link.
std::expected<void, std::string> write_history_sidecar_in(const Folder& media_folder, const std::filesystem::path& media,
                                                           const nlohmann::json& value);

}  // namespace calvisk
