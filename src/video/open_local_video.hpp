#pragma once
// Opening a saved video with the desktop's player, or showing the folder that holds it. Only an existing
// video file (mp4, webm, mov, m4v, by the extension of the file the path resolves to) or a folder is
// handed on, by its absolute, resolved path, so that a path from the page can never make the desktop
// run a script, a launcher or a program. The program is started and not waited for.
#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/opener.hpp"
#include "video/provider_requests.hpp"

namespace calvisk {

inline constexpr std::string_view kLocalVideoPathEmpty = "本地视频路径为空";
inline constexpr std::string_view kLocalVideoMissing = "本地视频文件不存在";
inline constexpr std::string_view kLocalVideoNoFolder = "无法定位视频所在文件夹";
inline constexpr std::string_view kLocalVideoOpenFailedPrefix = "打开本地视频失败: ";
inline constexpr std::string_view kLocalVideoNotVideo = "只能打开视频文件（mp4、webm、mov、m4v）或文件夹";

// True for the extensions mp4, webm, mov and m4v, in any letter case.
bool is_local_video_file_name(std::string_view name);

// Body of "open_local_video_path": {"opened": true}.
std::expected<nlohmann::json, std::string> open_local_video(Opener& opener, const OpenLocalVideoPathRequest& request);

}  // namespace calvisk
