// A shell in memory for tests: windows record what was asked of them, events and answers are kept in
// order, posted functions wait until the test pumps them, and any window operation can be made to fail.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.hpp"

namespace calvisk {

class FakeShell;

class FakeWindow final : public Window {
 public:
  FakeWindow(FakeShell& shell, WindowDef def);

  const std::string& label() const override { return def_.label; }
  std::expected<void, std::string> show() override;
  std::expected<void, std::string> hide() override;
  std::expected<void, std::string> set_focus() override;
  std::expected<void, std::string> minimize() override;
  std::expected<void, std::string> unminimize() override;
  std::expected<void, std::string> maximize() override;
  std::expected<void, std::string> unmaximize() override;
  std::expected<void, std::string> set_fullscreen(bool on) override;
  std::expected<bool, std::string> is_fullscreen() const override;
  std::expected<bool, std::string> is_visible() const override;
  std::expected<void, std::string> set_title(std::string_view title) override;
  std::expected<void, std::string> set_icon(std::span<const std::uint8_t> image) override;
  std::expected<void, std::string> close() override;
  std::expected<void, std::string> destroy() override;
  std::expected<void, std::string> emit_to(std::string_view event, const nlohmann::json& payload) override;
  void add_listener(WindowListener listener) override { listeners_.push_back(std::move(listener)); }

  // Makes the operation named `op` ("show", "hide", "set_focus", "unminimize", "set_fullscreen",
  // "is_fullscreen", "emit_to", ...) fail with `error` until cleared with std::nullopt.
  void set_failure(const std::string& op, std::optional<std::string> error);

  const WindowDef& def() const { return def_; }
  bool visible() const { return visible_; }
  bool fullscreen() const { return fullscreen_; }
  bool minimized() const { return minimized_; }
  bool maximized() const { return maximized_; }
  bool focused() const { return focused_; }
  bool destroyed() const { return destroyed_; }
  const std::string& title() const { return title_; }
  const std::vector<std::uint8_t>& icon() const { return icon_; }
  std::size_t listener_count() const { return listeners_.size(); }
  // The operations asked of this window, in order ("show", "set_focus", "set_fullscreen:true", ...).
  const std::vector<std::string>& operations() const { return operations_; }

 private:
  friend class FakeShell;
  std::expected<void, std::string> record(const std::string& op, const std::string& entry);
  void dispatch(WindowEvent& event);

  FakeShell& shell_;
  WindowDef def_;
  std::string title_;
  bool visible_;
  bool fullscreen_ = false;
  bool minimized_ = false;
  bool maximized_ = false;
  bool focused_ = false;
  bool destroyed_ = false;
  std::vector<std::uint8_t> icon_;
  std::vector<WindowListener> listeners_;
  std::vector<std::string> operations_;
  std::map<std::string, std::string> failures_;
};

struct FakeEmittedEvent {
  std::optional<std::string> target;  // the window label for emit_to, empty for an application-wide emit
  std::string event;
  nlohmann::json payload;
};

// The answer an invocation got, once its delivery has been pumped on the main thread.
struct FakeAnswer {
  bool delivered = false;
  InvokeReply::Answer result = nlohmann::ordered_json();
  int deliveries = 0;
};

class FakeShell final : public Shell {
 public:
  FakeShell() = default;
  explicit FakeShell(const AssetFolders& folders) : scope_(folders) {}

  void set_invoke_handler(InvokeHandler handler) override { handler_ = std::move(handler); }
  void add_window_listener(WindowListener listener) override { listeners_.push_back(std::move(listener)); }
  void add_startup_window(WindowDef def) override { startup_.push_back(std::move(def)); }
  void set_setup_hook(std::function<void(Shell&)> hook) override { setup_ = std::move(hook); }
  // Builds the startup windows, runs the setup hook, then runs posted functions (waiting for posts from
  // other threads) until an exit is requested.
  std::expected<int, std::string> run() override;

  std::expected<Window*, std::string> create_window(const WindowDef& def) override;
  Window* get_window(std::string_view label) override;
  std::vector<Window*> windows() override;
  std::expected<void, std::string> emit(std::string_view event, const nlohmann::json& payload) override;
  void post(std::function<void()> fn) override;
  void request_exit(int code) override;
  AssetScope& asset_scope() override { return scope_; }

  // --- for tests ---
  FakeWindow* window(std::string_view label);
  // Makes create_window of `label` fail with `error` until cleared.
  void set_create_failure(const std::string& label, std::optional<std::string> error);
  // Makes emit (application-wide) fail with `error` until cleared.
  void set_emit_failure(std::optional<std::string> error) { emit_failure_ = std::move(error); }
  // Calls the invoke handler as the page of window `label` would; the answer arrives after pumping,
  // unless that page is gone by then.
  std::shared_ptr<const FakeAnswer> invoke(std::string label, std::string command, InvokePayload payload);
  // The page window `label` shows (made on first use), and a new one in its place: the old one is gone.
  std::shared_ptr<PageLife> page(std::string_view label);
  std::shared_ptr<PageLife> reload_page(std::string_view label);
  // Sends a close request to the window as its close button would; true when the window was closed.
  bool request_close(std::string_view label);
  // Raises an event the platform would raise by itself (the page has loaded, focus moved, ...) through
  // the shell-wide and then the window's listeners. The window's recorded state stays as it is. False
  // when no open window has this label.
  bool send_event(std::string_view label, WindowEventKind kind);
  // Runs the functions posted so far (and those they post); returns how many ran.
  std::size_t pump();
  const std::vector<FakeEmittedEvent>& events() const { return events_; }
  void clear_events() { events_.clear(); }
  std::optional<int> exit_code() const;
  // Every window built so far, in order, destroyed ones included.
  const std::vector<std::unique_ptr<FakeWindow>>& all_windows() const { return windows_; }

 private:
  friend class FakeWindow;
  void dispatch(FakeWindow& window, WindowEvent& event);

  AssetScope scope_;
  InvokeHandler handler_;
  std::vector<WindowListener> listeners_;
  std::vector<WindowDef> startup_;
  std::function<void(Shell&)> setup_;
  std::vector<std::unique_ptr<FakeWindow>> windows_;
  std::map<std::string, std::string> create_failures_;
  std::optional<std::string> emit_failure_;
  std::vector<FakeEmittedEvent> events_;
  std::mutex pages_mutex_;  // tests may call from several threads
  std::map<std::string, std::shared_ptr<PageLife>, std::less<>> pages_;
  std::uint64_t page_numbers_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable posted_cv_;
  std::deque<std::function<void()>> posted_;
  std::optional<int> exit_code_;
};

}  // namespace calvisk
