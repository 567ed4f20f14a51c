#pragma once
// The three secondary windows (history, retouch editor, image viewer): how each is built, found again,
// shown or hidden, and the close-request listeners that turn closing into hiding. None is ever
// destroyed while the client runs.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"

namespace calvisk {

inline constexpr std::string_view kHistoryWindowLabel = "history";
inline constexpr std::string_view kRetouchWindowLabel = "retouch-editor";
inline constexpr std::string_view kImageViewerWindowLabel = "image-viewer-main";
inline constexpr std::string_view kSharedViewerId = "shared";

inline constexpr std::string_view kHistoryWindowShownEvent = "history-window-shown";
inline constexpr std::string_view kHistoryWindowHiddenEvent = "history-window-hidden";
inline constexpr std::string_view kRetouchWindowOpenEvent = "retouch-window-open";

// The failure prefixes of one window; each is followed by the shell's error text.
struct WindowFailureTexts {
  std::string_view build;
  std::string_view show;
  std::string_view focus;
  std::string_view hide;
};

inline constexpr WindowFailureTexts kHistoryWindowTexts{"打开生成历史窗口失败: ", "显示生成历史窗口失败: ",
                                                        "聚焦生成历史窗口失败: ", "隐藏生成历史窗口失败: "};
inline constexpr WindowFailureTexts kRetouchWindowTexts{"打开图片精修窗口失败: ", "显示图片精修窗口失败: ",
                                                        "聚焦图片精修窗口失败: ", "隐藏图片精修窗口失败: "};
inline constexpr WindowFailureTexts kImageViewerWindowTexts{"打开图片查看窗口失败: ", "显示图片查看窗口失败: ",
                                                            "聚焦图片查看窗口失败: ", "隐藏图片查看窗口失败: "};

WindowDef history_window_def(bool visible);
WindowDef retouch_window_def(bool visible);
WindowDef image_viewer_window_def(bool visible);

// What the retouch page is sent through "retouch-window-open", held back while its page is still loading.
// A window built a moment ago has no listener yet, and an event emitted then would be lost; so a page
// built here counts as loading until the shell reports its load finished. Main thread only.
class RetouchPage {
 public:
  // The window has just been built: what is sent from now on waits for its page.
  void page_building() { loaded_ = false; }
  // Emits the payload now when the page has loaded, else keeps it for page_loaded (and succeeds).
  std::expected<void, std::string> deliver(Shell& app, nlohmann::json payload);
  // The page has loaded: emits what was kept, in order, once.
  void page_loaded(Shell& app);
  bool loaded() const { return loaded_; }
  std::size_t waiting() const { return waiting_.size(); }

 private:
  bool loaded_ = true;
  std::vector<nlohmann::json> waiting_;
};

// Find the window; when it exists, show and focus it (show) or hide it (!show); when it does not, build
// it visible exactly when `show`, and register its close-request listener. Errors are the window's
// texts above followed by the shell's error.
std::expected<Window*, std::string> ensure_history_window(Shell& app, bool show);
std::expected<Window*, std::string> ensure_image_viewer_window(Shell& app, bool show);
std::expected<Window*, std::string> ensure_retouch_window(Shell& app, bool show, RetouchPage& page);

// The history window's listener: a close request hides it and tells the pages.
void on_history_window_event(Shell& app, Window& window, WindowEvent& event);
// The retouch and image-viewer windows' listener: a close request hides the window.
void on_secondary_window_event(Window& window, WindowEvent& event);
// The retouch window's page has finished loading: what waited for it goes out.
void on_retouch_page_event(Shell& app, WindowEvent& event, RetouchPage& page);

}  // namespace calvisk
