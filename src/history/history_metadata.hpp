#pragma once
// The history metadata the page stores for a generation: reference images copied (content-addressed) into
// ".history-assets", the sidecar written, and the image's pending record settled.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/request_image.hpp"
#include "platform/folders.hpp"

namespace calvisk {

inline constexpr std::string_view kHistoryAssetsFolder = ".history-assets";
inline constexpr std::string_view kDefaultReferenceName = "参考图.png";
inline constexpr std::size_t kPreparedReferenceLimit = 10;

inline constexpr std::string_view kPersistNotImage = "生成历史文件不是支持的图片格式";
inline constexpr std::string_view kPersistPathFailed = "读取生成历史图片路径失败: ";
inline constexpr std::string_view kPersistNotFile = "生成历史图片路径不是文件";
inline constexpr std::string_view kReferencesNotArray = "历史参考图数据格式无效";
inline constexpr std::string_view kReferenceFolderFailed = "创建历史参考图目录失败 ";
inline constexpr std::string_view kReferenceSaveFailed = "保存历史参考图失败 ";

// "第 n 张历史参考图无效: <cause>" and "第 n 张历史参考图缺少有效图片数据".
std::string reference_invalid_text(std::size_t n, std::string_view cause);
std::string reference_missing_data_text(std::size_t n);

// Copies each image as "<sha256>.<ext>" into ".history-assets" of the project folder (an existing copy is
// reused unread) and, when metadata's "generation" is an object, rewrites its "referenceImages" as
// ReferenceAsset entries (built on the old entries in order) and sets "inputImageCount".
std::expected<void, std::string> copy_history_reference_assets(const Folders& folders,
                                                               const std::vector<RequestImage>& images,
                                                               const std::optional<std::string>& output_dir,
                                                               const std::optional<std::string>& project_name,
                                                               nlohmann::json& metadata);

class Folder;
// The same into ".history-assets" of `owner`, a folder held open (the folder that holds an image); the
// assets folder is opened or made beneath it, never through a link.
std::expected<void, std::string> copy_history_reference_assets_into(const Folder& owner,
                                                                    const std::vector<RequestImage>& images,
                                                                    nlohmann::json& metadata);

// The command body: the metadata object as stored (without "historyIndexPending").
std::expected<nlohmann::json, std::string> persist_generation_history_metadata(
    const Folders& folders, std::string_view image_path, const nlohmann::json& metadata,
    const std::optional<nlohmann::json>& reference_images);

// The command body: the ReferenceAsset entries of the first 10 references, copied into the project's
// ".history-assets".
std::expected<nlohmann::json, std::string> prepare_generation_history_references(
    const Folders& folders, const nlohmann::json& reference_images, const std::optional<std::string>& output_dir,
    const std::optional<std::string>& project_name, std::string_view generation_id);

}  // namespace calvisk
