#pragma once
// The project media commands: creating the project folder, picking a save folder, saving a copy of a
// history image elsewhere, and deleting a media file with its sidecars.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/file_reading.hpp"
#include "platform/dialogs.hpp"
#include "platform/folders.hpp"

namespace calvisk {

inline constexpr std::string_view kCreateProjectFolderFailed = "创建项目图片目录失败 ";
inline constexpr std::string_view kSelectSaveFolderTitle = "选择项目保存路径";

inline constexpr std::string_view kSaveAsTitle = "图片另存为";
inline constexpr std::string_view kSaveAsNotImage = "当前文件不是支持的图片格式";
inline constexpr std::string_view kSaveAsSourceInfoFailed = "读取原始图片信息失败 ";
inline constexpr std::string_view kSaveAsSourceNotFile = "当前图片原始路径不是文件";
inline constexpr std::string_view kSaveAsSourcePathFailed = "读取原始图片路径失败: ";
inline constexpr std::string_view kSaveAsFolderMissing = "图片另存为目录不存在";
inline constexpr std::string_view kSaveAsCopyFailed = "复制图片临时文件失败 ";
inline constexpr std::string_view kSaveAsCommitTempFailed = "提交图片临时文件失败: ";
inline constexpr std::string_view kSaveAsFailed = "图片另存为失败 ";
inline constexpr std::string_view kSaveAsDefaultName = "生成图片.png";
// The copy's temporary in the target's folder starts with this (then the writer's process id).
inline constexpr std::string_view kSaveAsTempPrefix = ".brimova-save";

inline constexpr std::string_view kDeleteProjectFolderFailed = "读取项目保存目录失败 ";
inline constexpr std::string_view kDeleteTargetPathFailed = "读取待删除文件失败 ";
inline constexpr std::string_view kDeleteOutsideProject = "拒绝删除：目标文件不在当前项目保存路径中";
inline constexpr std::string_view kDeleteNotMedia = "拒绝删除：目标不是支持的历史图片或视频文件";
inline constexpr std::string_view kDeleteTargetInfoFailed = "读取待删除文件信息失败: ";
inline constexpr std::string_view kDeleteNotFile = "拒绝删除：目标不是文件";
// A link turned up on the way to the file after its path was resolved: it is not followed.
inline constexpr std::string_view kDeleteThroughLink = "拒绝删除：目标路径含有链接";
inline constexpr std::string_view kDeleteFileFailed = "删除本地文件失败 ";
inline constexpr std::string_view kDeleteSidecarFailed = "清理历史信息失败: ";
inline constexpr std::string_view kWarningSeparator = "；";

// Creates the project folder with its missing parents; its path as text.
std::expected<std::string, std::string> create_project_directory(const Folders& folders,
                                                                 const std::optional<std::string>& project_name,
                                                                 const std::optional<std::string>& output_dir);

// What choosing a save folder asks the user: a folder dialog with its title and no starting folder.
FolderDialogRequest ask_select_save_directory();

// The answer, with the folder the user chose: its path as text, or null when the dialog was dismissed (or
// closed). Never fails.
nlohmann::json select_save_directory(const std::optional<std::filesystem::path>& chosen);

// What saving a history image elsewhere asks the user, with the source it opened to ask it.
struct SaveAsQuestion {
  SaveDialogRequest request;
  std::filesystem::path source;
  ReadFile file;
  std::string extension;  // the source's, in lower case
};

// The first step of the save-as: checks and opens the source (a regular file only) and builds the save
// dialog's request.
std::expected<SaveAsQuestion, std::string> ask_save_history_image_as(std::string_view source_path,
                                                                     const std::optional<std::string>& suggested_name);

// The rest, with the path the user chose (nullopt: dismissed, answered null): {"fileName", "filePath",
// "saved": true, "size"}. The source is copied from the descriptor opened before the dialog through a
// temporary file of its own in the target's folder, flushed and renamed over the target in one step: the
// file the user chose is replaced, and a crash leaves its old or its new content.
std::expected<nlohmann::json, std::string> save_history_image_as(SaveAsQuestion question,
                                                                 const std::optional<std::filesystem::path>& chosen);

// {"deleted": true, "filePath", "sidecarDeleted", "warning"}: the file, with every link on its path resolved,
// must lie inside the project folder (made canonical too) and be project media; that file, not a link to
// it, is removed, through its folder opened beneath the project folder, which is opened once, before the
// judgement, and never looked up by name again. "filePath" is its canonical path.
std::expected<nlohmann::json, std::string> delete_project_media(const Folders& folders, std::string_view file_path,
                                                                const std::optional<std::string>& output_dir,
                                                                const std::optional<std::string>& project_name);

}  // namespace calvisk
