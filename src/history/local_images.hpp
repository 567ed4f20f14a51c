#pragma once
// Local images read for the pages as data URLs (the pages cannot read the disk themselves).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/file_steps.hpp"

namespace calvisk {

inline constexpr std::size_t kLocalImagePathLimit = 10;
// The whole file is read and encoded on the main thread while the page waits; larger files are refused.
inline constexpr std::uint64_t kLocalImageByteLimit = 64ull * 1024 * 1024;

inline constexpr std::string_view kReadImageInfoFailed = "读取图片信息失败 ";
inline constexpr std::string_view kReadImageFailed = "读取图片失败 ";
inline constexpr std::string_view kImageFileTooLarge = "文件过大";
inline constexpr std::string_view kNoLocalImageRead = "未读取到本地图片";
inline constexpr std::string_view kLocalImageDefaultName = "image";

// The cause of a failed image read: "文件过大" for a file above the bound it was read with, else the
// system's text.
std::string image_read_cause(const FileFailure& failure);
// "读取图片失败 <path>: <cause>".
std::string image_read_failed_text(const std::filesystem::path& path, const FileFailure& failure);

// LocalImagePayload rows {"path", "name", "size", "mime", "data_url"}, in this key order, for the first
// 10 paths that name an image file; other paths are skipped. The first file that cannot be examined or
// read, or is above 64 MiB, fails the whole call.
std::expected<nlohmann::ordered_json, std::string> read_local_images(std::span<const std::string> paths);

// The one row of a one-path read, or "未读取到本地图片" when the path was skipped.
std::expected<nlohmann::ordered_json, std::string> read_local_image(const std::string& path);

}  // namespace calvisk
