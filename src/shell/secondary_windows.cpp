/*
 * Builds, finds, shows and hides the history, retouch and image-viewer windows. secondary_def
 * fills a WindowDef with the settings they share, and each *_window_def adds its page, title and
 * sizes. ensure_window either reuses the window under the def's label or builds one and runs a
 * callback that registers its listeners, so listeners are added only when a window is built.
 * RetouchPage holds retouch payloads back until the window's page reports loaded, and the
 * listeners turn close requests into hides.
 */
#include "shell/secondary_windows.hpp"

#include <functional>

namespace calvisk {

namespace {

// Every secondary window is resizable and centred; visible comes from the caller, which passes its
// show flag so a preloaded window stays hidden.
WindowDef secondary_def(std::string_view label, std::string page, std::string title, double width, double height,
                        double min_width, double min_height, bool visible) {
  WindowDef def;
  def.label = std::string(label);
  def.page = std::move(page);
  def.title = std::move(title);
  def.width = width;
  def.height = height;
  def.min_width = min_width;
  def.min_height = min_height;
  def.resizable = true;
  def.centered = true;
  def.visible = visible;
  def.focus = false;  // built without a focus request; a command that shows it focuses it itself
  return def;
}

std::string prefixed(std::string_view prefix, const std::string& error) { return std::string(prefix) + error; }

// The shared steps of the three ensure operations; `on_built` registers the new window's listeners.
std::expected<Window*, std::string> ensure_window(Shell& app, bool show, const WindowDef& def,
                                                  const WindowFailureTexts& texts,
                                                  const std::function<void(Window&)>& on_built) {
  // An existing window is shown and focused, or hidden, and then returned without calling
  // on_built, so its listeners are never registered twice.
  if (Window* window = app.get_window(def.label)) {
    if (show) {
      if (auto shown = window->show(); !shown) return std::unexpected(prefixed(texts.show, shown.error()));
      if (auto focused = window->set_focus(); !focused) {
        return std::unexpected(prefixed(texts.focus, focused.error()));
      }
    } else if (auto hidden = window->hide(); !hidden) {
      return std::unexpected(prefixed(texts.hide, hidden.error()));
    }
    return window;
  }
  // A new window takes its visibility from the def, which already follows show; this path makes no
  // show or focus call.
  auto built = app.create_window(def);
  if (!built) return std::unexpected(prefixed(texts.build, built.error()));
  on_built(**built);
  return *built;
}

}  // namespace

WindowDef history_window_def(bool visible) {
  // 920 by 780 at first, never smaller than 520 by 560.
  WindowDef def = secondary_def(kHistoryWindowLabel, "history.html", "生成历史", 920, 780, 520, 560, visible);
  // The history page drags its images out itself; the shell must not take those drags.
  def.file_drop = false;
  return def;
}

WindowDef retouch_window_def(bool visible) {
  return secondary_def(kRetouchWindowLabel, "retouch-window.html", "图片精修", 1440, 900, 980, 680, visible);
}

WindowDef image_viewer_window_def(bool visible) {
  // The page carries the shared viewer id as a query parameter:
  // "image-viewer.html?viewer_id=shared".
  return secondary_def(kImageViewerWindowLabel, "image-viewer.html?viewer_id=" + std::string(kSharedViewerId),
                       "图片查看", 1280, 860, 720, 520, visible);
}

std::expected<void, std::string> RetouchPage::deliver(Shell& app, nlohmann::json payload) {
  // Until the page has loaded, payloads are kept in arrival order and the call reports success.
  if (!loaded_) {
    waiting_.push_back(std::move(payload));
    return {};
  }
  return app.emit(kRetouchWindowOpenEvent, payload);
}

void RetouchPage::page_loaded(Shell& app) {
  // loaded_ is set before the emits, so a repeated report returns at once and a deliver made
  // meanwhile emits directly instead of queueing.
  if (loaded_) return;
  loaded_ = true;
  auto waiting = std::move(waiting_);
  waiting_.clear();
  // Nobody is left to tell about a failure here.
  for (const auto& payload : waiting) (void)app.emit(kRetouchWindowOpenEvent, payload);
}

std::expected<Window*, std::string> ensure_history_window(Shell& app, bool show) {
  // The listener captures app by reference, so the Shell must outlive the window.
  return ensure_window(app, show, history_window_def(show), kHistoryWindowTexts, [&app](Window& window) {
    window.add_listener([&app](Window& w, WindowEvent& event) { on_history_window_event(app, w, event); });
  });
}

std::expected<Window*, std::string> ensure_image_viewer_window(Shell& app, bool show) {
  return ensure_window(app, show, image_viewer_window_def(show), kImageViewerWindowTexts,
                       [](Window& window) { window.add_listener(on_secondary_window_event); });
}

std::expected<Window*, std::string> ensure_retouch_window(Shell& app, bool show, RetouchPage& page) {
  return ensure_window(app, show, retouch_window_def(show), kRetouchWindowTexts, [&app, &page](Window& window) {
    // Marked loading before the listeners go on, so what open_retouch_window delivers right after
    // the build waits for PageLoaded.
    page.page_building();
    window.add_listener(on_secondary_window_event);
    window.add_listener([&app, &page](Window&, WindowEvent& event) { on_retouch_page_event(app, event, page); });
  });
}

void on_history_window_event(Shell& app, Window& window, WindowEvent& event) {
  if (event.kind() != WindowEventKind::CloseRequested) return;
  // Preventing the close keeps the window alive; failures of the hide and the emit are ignored.
  event.prevent();
  (void)window.hide();
  (void)app.emit(kHistoryWindowHiddenEvent, nullptr);
}

void on_secondary_window_event(Window& window, WindowEvent& event) {
  if (event.kind() != WindowEventKind::CloseRequested) return;
  event.prevent();
  (void)window.hide();
}

void on_retouch_page_event(Shell& app, WindowEvent& event, RetouchPage& page) {
  // Every other event kind is ignored.
  if (event.kind() == WindowEventKind::PageLoaded) page.page_loaded(app);
}

}  // namespace calvisk
