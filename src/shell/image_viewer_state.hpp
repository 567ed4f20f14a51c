#pragma once
// What the image-viewer window shows: the state a page sends with open_image_viewer_window, kept in
// memory under the one viewer id "shared" and read back by the viewer page.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/guarded.hpp"
#include "shell/dispatcher.hpp"

namespace calvisk {

inline constexpr std::string_view kImageViewerRefreshEvent = "image-viewer-refresh";
inline constexpr std::string_view kViewerStateLockFailed = "图片查看状态锁定失败";
inline constexpr std::string_view kViewerStateReadFailed = "图片查看状态读取失败";
inline constexpr std::string_view kViewerRefreshFailed = "刷新图片查看窗口失败: ";
inline constexpr std::size_t kViewerIdLimit = 80;

class ImageViewerStateStore {
 public:
  Guarded<std::map<std::string, nlohmann::json>>& states() { return states_; }

 private:
  Guarded<std::map<std::string, nlohmann::json>> states_;
};

// The process's store, empty at first use.
ImageViewerStateStore& image_viewer_state_store();

// The key a viewer id reads: the id reduced to [A-Za-z0-9_-] (80 at most), or "viewer-" and the
// milliseconds since the epoch when nothing is left.
std::string viewer_state_key(std::string_view viewer_id, std::int64_t now_ms);

// Stores `state` under "shared" (whatever viewer id the page sent), shows the viewer and tells the
// pages to refresh.
CommandResult open_image_viewer_window(Shell& app, ImageViewerStateStore& store, nlohmann::json state);
// Drops the stored state and hides the viewer.
CommandResult close_image_viewer_window(Shell& app, ImageViewerStateStore& store);
CommandResult get_image_viewer_state(ImageViewerStateStore& store, std::string_view viewer_id);

}  // namespace calvisk
