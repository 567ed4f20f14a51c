#pragma once
// Retrying a failed save: a pending image copied into its project folder or a folder the user chose, or
// only its history record rebuilt when it already lies in place. Never overwrites an existing file,
// verifies the copy, copies the image's reference pictures beside it, writes and re-reads the sidecar, and
// then clears the pending state. Runs under the history save lock.
//
// The folder the user chose, or the planned target's own folder, is the one folder named from outside;
// the mode folder below a chosen folder, and ".history-assets" and ".history-metadata" below the image's
// folder, are made beneath it and never through a link (refused with the text of the folder not made).
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/folders.hpp"
#include "platform/shell.hpp"

namespace calvisk {

inline constexpr std::string_view kRetryImageMissing = "本地图片缺失，无法重新保存";
inline constexpr std::string_view kRetryNeedsFolder = "请使用另存到其他位置选择目标目录";
inline constexpr std::string_view kRetryFolderInvalid = "生成目录无效";
inline constexpr std::string_view kRetryFileNameMissing = "文件名缺失";
inline constexpr std::string_view kRetryTargetFolderInvalid = "目标目录无效";
inline constexpr std::string_view kRetryTargetExists = "目标文件已存在或无法保存，未覆盖: ";
inline constexpr std::string_view kRetryVerifyFailed = "保存图片校验失败";
inline constexpr std::string_view kRetryReferenceUnreadable = "参考图不可读取: ";
inline constexpr std::string_view kRetryReferenceVerifyFailed = "参考图校验失败";
inline constexpr std::string_view kRetrySidecarVerifyFailed = "历史记录校验失败";

class Folder;

// Copies the image files named by "/generation/referenceImages" into ".history-assets" of `folder` (as
// "<sha256>.<ext>") and points the elements at the copies. Elements naming no image file are left alone.
// ".history-assets" is made beneath the folder, never through a link. A reference above 64 MiB (the bound
// of every image command) is unreadable: "参考图不可读取: 文件过大".
std::expected<void, std::string> copy_retry_references(nlohmann::json& history, const Folder& folder);

// The blocking body: the saved image's row. Every read under the lock is bounded: the image at
// kPendingImageByteLimit, the largest the client saves ("读取图片失败 <path>: 文件过大" above it, unread),
// copied and compared with its copy a piece at a time, never held whole (a stop of the task ends the copy);
// its record at record_byte_limit() (a larger one is no record, so the page's copy stands in); a target by
// the image's own size. A sidecar that cannot be read back for want of descriptors or memory answers
// "历史记录校验失败: <system text>".
std::expected<nlohmann::json, std::string> retry_history_save_body(const Folders& folders,
                                                                   const std::filesystem::path& file_path,
                                                                   const std::optional<std::string>& output_dir,
                                                                   const nlohmann::json& metadata);

// The whole command: the body on the blocking pool, then the saved file allowed in the asset scope.
std::expected<nlohmann::json, std::string> retry_history_save(const Folders& folders, AssetScope& scope,
                                                              const std::string& file_path,
                                                              const std::optional<std::string>& output_dir,
                                                              const nlohmann::json& metadata);

}  // namespace calvisk
