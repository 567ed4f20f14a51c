// The desktop shell: native windows that each host one web view showing a page of the asset bundle, the
// command channel from the pages, events to the pages, and the scope of local files the pages may load.
// No toolkit types here; platform/linux/gtk_shell.* implements it on GTK + WebKitGTK, platform/fake/ records
// it in memory for tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/asset_scope.hpp"
#include "platform/invoke_payload.hpp"
#include "platform/page_life.hpp"

namespace calvisk {

// How a window is built. Sizes are logical pixels.
struct WindowDef {
  std::string label;
  std::string page = "index.html";  // path inside the asset bundle, may carry a query
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool centered = false;
  bool visible = true;
  bool focus = true;  // take the keyboard focus when built visible
  bool resizable = true;
  bool decorations = true;
  bool file_drop = true;  // the shell may take file drops over the page for itself; off leaves them to the page
};

enum class WindowEventKind {
  CloseRequested,  // preventable
  Destroyed,
  Focused,
  Unfocused,
  Shown,
  Hidden,
  PageLoaded,
  FullscreenChanged,
};

class WindowEvent {
 public:
  explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
  WindowEventKind kind() const { return kind_; }
  // Only a close request can be stopped; on other events this does nothing.
  void prevent() { prevented_ = prevented_ || kind_ == WindowEventKind::CloseRequested; }
  bool prevented() const { return prevented_; }

 private:
  WindowEventKind kind_;
  bool prevented_ = false;
};

class Window;
using WindowListener = std::function<void(Window&, WindowEvent&)>;

// Every operation must be called on the main thread (use Shell::post from elsewhere).
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;

  virtual std::expected<void, std::string> show() = 0;
  virtual std::expected<void, std::string> hide() = 0;
  virtual std::expected<void, std::string> set_focus() = 0;
  virtual std::expected<void, std::string> minimize() = 0;
  virtual std::expected<void, std::string> unminimize() = 0;
  virtual std::expected<void, std::string> maximize() = 0;
  virtual std::expected<void, std::string> unmaximize() = 0;
  virtual std::expected<void, std::string> set_fullscreen(bool on) = 0;
  virtual std::expected<bool, std::string> is_fullscreen() const = 0;
  virtual std::expected<bool, std::string> is_visible() const = 0;
  virtual std::expected<void, std::string> set_title(std::string_view title) = 0;
  // An encoded image (PNG and the other formats the platform decodes).
  virtual std::expected<void, std::string> set_icon(std::span<const std::uint8_t> image) = 0;
  // The same as the user's close button: listeners may prevent it; otherwise the window is destroyed.
  virtual std::expected<void, std::string> close() = 0;
  // Destroys the window without asking the listeners.
  virtual std::expected<void, std::string> destroy() = 0;
  // Delivers an event to this window's page only.
  virtual std::expected<void, std::string> emit_to(std::string_view event, const nlohmann::json& payload) = 0;
  // Listener for this window's events only; runs after the shell-wide listeners.
  virtual void add_listener(WindowListener listener) = 0;
};

// The answer channel of one invocation. Copies share one state: the first reply or reject wins, later ones
// return false. Usable from any thread; the answer is handed to the main thread. Answers keep the order of
// their objects' members as built (a nlohmann::json converts, in its byte order).
class InvokeReply {
 public:
  using Answer = std::expected<nlohmann::ordered_json, std::string>;
  using Sink = std::function<void(Answer)>;

  InvokeReply() = default;
  explicit InvokeReply(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

  bool reply(nlohmann::ordered_json value) const { return answer(std::move(value)); }
  bool reject(std::string error) const { return answer(std::unexpected(std::move(error))); }
  bool answered() const { return !state_ || state_->used.load(); }

 private:
  struct State {
    explicit State(Sink s) : sink(std::move(s)) {}
    Sink sink;
    std::atomic<bool> used{false};
  };

  bool answer(Answer result) const {
    if (!state_ || state_->used.exchange(true)) return false;
    state_->sink(std::move(result));
    return true;
  }

  std::shared_ptr<State> state_;
};


struct Invocation {
  std::string command;
  InvokePayload payload;
  std::string window_label;  // the window whose page made the call
  InvokeReply reply;
  // The page that made the call: its answer goes to that page alone, and what the call leaves running
  // stops when the page goes.
  std::shared_ptr<PageLife> page;
};

using InvokeHandler = std::function<void(Invocation)>;

// Text of the rejection of a command that nobody handles.
inline std::string command_not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

// The application: windows by label, events to every page, the command handler, the main loop.
class Shell {
 public:
  virtual ~Shell() = default;

  // --- before run() ---
  virtual void set_invoke_handler(InvokeHandler handler) = 0;
  // Called for every event of every window, before the window's own listeners.
  virtual void add_window_listener(WindowListener listener) = 0;
  // Windows built when the loop starts, before the setup hook.
  virtual void add_startup_window(WindowDef def) = 0;
  // Runs once on the main thread when the loop starts, after the startup windows exist.
  virtual void set_setup_hook(std::function<void(Shell&)> hook) = 0;

  // Runs the main loop until request_exit; the exit code, or why the shell could not start.
  virtual std::expected<int, std::string> run() = 0;

  // --- main thread ---
  virtual std::expected<Window*, std::string> create_window(const WindowDef& def) = 0;
  virtual Window* get_window(std::string_view label) = 0;
  virtual std::vector<Window*> windows() = 0;
  // Delivers an event to the pages of every window.
  virtual std::expected<void, std::string> emit(std::string_view event, const nlohmann::json& payload) = 0;

  // --- any thread ---
  // Queues `fn` to run on the main thread: the one way from a worker to the windows.
  virtual void post(std::function<void()> fn) = 0;
  // Ends the main loop; run() returns `code`.
  virtual void request_exit(int code) = 0;
  virtual AssetScope& asset_scope() = 0;
  void allow_asset_path(const std::filesystem::path& file) { asset_scope().allow_file(file); }
};

}  // namespace calvisk
