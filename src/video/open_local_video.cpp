#include "video/open_local_video.hpp"

#include <array>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/file_steps.hpp"
#include "core/unicode.hpp"

namespace calvisk {
namespace {

namespace fs = std::filesystem;

bool equals_ascii_lower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

bool is_local_video_file_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view extension = name.substr(dot + 1);
  static constexpr std::array<std::string_view, 4> kVideoExtensions{"mp4", "webm", "mov", "m4v"};
  for (const std::string_view video : kVideoExtensions) {
    if (equals_ascii_lower(extension, video)) return true;
  }
  return false;
}

std::expected<nlohmann::json, std::string> open_local_video(Opener& opener, const OpenLocalVideoPathRequest& request) {
  const std::string_view trimmed = trim_unicode_white_space(request.path);
  if (trimmed.empty()) return std::unexpected(std::string(kLocalVideoPathEmpty));
  const fs::path path{std::string(trimmed)};

  // What the path finally names, links followed: that is what the desktop would open.
  if (file_step(FileOp::Look, path) != 0) return std::unexpected(std::string(kLocalVideoMissing));
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  if (ec) return std::unexpected(std::string(kLocalVideoMissing));
  const fs::file_status status = fs::status(resolved, ec);
  if (ec) return std::unexpected(std::string(kLocalVideoMissing));
  const bool is_folder = fs::is_directory(status);

  fs::path target;
  if (request.folder) {
    if (is_folder) {
      target = resolved;
    } else {
      if (!resolved.has_parent_path() || resolved.parent_path() == resolved) {
        return std::unexpected(std::string(kLocalVideoNoFolder));
      }
      target = resolved.parent_path();
    }
  } else {
    // A folder shows in the file manager; a file must be a video, whatever the page asked for.
    if (!is_folder && !(fs::is_regular_file(status) && is_local_video_file_name(resolved.filename().string()))) {
      return std::unexpected(std::string(kLocalVideoNotVideo));
    }
    target = resolved;
  }
  // Started and not waited for: the answer comes at once, and only a program that cannot start fails it.
  if (auto opened = opener.start(target.string()); !opened) {
    return std::unexpected(std::string(kLocalVideoOpenFailedPrefix) + opened.error());
  }
  return nlohmann::json{{"opened", true}};
}

}  // namespace calvisk
