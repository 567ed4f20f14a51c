/*
 * Holds the image viewer's state in a process-wide, lock-guarded map and drives the viewer window.
 * Opening stores the state, shows the window and emits a refresh event; closing drops the state
 * and hides the window; reading looks the state up under a sanitised key. Opening always writes
 * under kSharedViewerId, so a read finds the state only when the id it was sent sanitises to that
 * same key.
 */
#include "shell/image_viewer_state.hpp"

#include <chrono>

#include "core/text.hpp"
#include "platform/shell.hpp"
#include "shell/secondary_windows.hpp"

namespace calvisk {

ImageViewerStateStore& image_viewer_state_store() {
  static ImageViewerStateStore store;
  return store;
}

std::string viewer_state_key(std::string_view viewer_id, std::int64_t now_ms) {
  std::string key = sanitize_task_id(viewer_id, kViewerIdLimit);
  // An id with nothing left after sanitising gets a time-based key: now_ms 1700 gives
  // "viewer-1700", and a negative clock reads as 0.
  if (key.empty()) key = "viewer-" + std::to_string(now_ms < 0 ? 0 : now_ms);
  return key;
}

CommandResult open_image_viewer_window(Shell& app, ImageViewerStateStore& store, nlohmann::json state) {
  {
    // The enclosing braces release the lock before the window is shown and the refresh is emitted;
    // a failed lock stores nothing and shows nothing.
    auto states = store.states().lock();
    if (!states) return std::unexpected(std::string(kViewerStateLockFailed));
    (**states)[std::string(kSharedViewerId)] = std::move(state);
  }
  if (auto window = ensure_image_viewer_window(app, true); !window) {
    return std::unexpected(std::move(window.error()));
  }
  // The event carries no payload; the pages are expected to read the state back through
  // get_image_viewer_state.
  if (auto emitted = app.emit(kImageViewerRefreshEvent, nullptr); !emitted) {
    return std::unexpected(std::string(kViewerRefreshFailed) + emitted.error());
  }
  return nullptr;
}

CommandResult close_image_viewer_window(Shell& app, ImageViewerStateStore& store) {
  // A broken store only skips the removal: the window still hides.
  if (auto states = store.states().lock()) (**states).erase(std::string(kSharedViewerId));
  // A viewer window that was never created leaves nothing to hide, and the call still succeeds.
  if (Window* window = app.get_window(kImageViewerWindowLabel)) {
    if (auto hidden = window->hide(); !hidden) {
      return std::unexpected(std::string(kImageViewerWindowTexts.hide) + hidden.error());
    }
  }
  return nullptr;
}

CommandResult get_image_viewer_state(ImageViewerStateStore& store, std::string_view viewer_id) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::string key = viewer_state_key(viewer_id, now);
  auto states = store.states().lock();
  if (!states) return std::unexpected(std::string(kViewerStateReadFailed));
  auto it = (**states).find(key);
  // An unknown key answers JSON null, not an error.
  return it == (**states).end() ? nlohmann::json() : it->second;
}

}  // namespace calvisk
