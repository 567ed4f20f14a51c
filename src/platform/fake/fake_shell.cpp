/*
 * Keeps a windowing shell in memory for tests. FakeWindow methods go through record(), which logs
 * the operation and answers any failure a test set; state changes then raise events through
 * FakeShell::dispatch to the shell-wide and window listeners. Functions given to post() queue
 * under a mutex and run either in run(), which waits for them until an exit is requested, or in
 * pump(), which drains them on the calling thread. invoke() delivers a handler's answer only
 * through such a posted function, and only while the page it was made for still lives.
 */
#include "platform/fake/fake_shell.hpp"

#include <algorithm>

namespace calvisk {

FakeWindow::FakeWindow(FakeShell& shell, WindowDef def)
    : shell_(shell), def_(std::move(def)), title_(def_.title), visible_(def_.visible) {
  // A window starts focused only when it is both visible and asked for focus.
  focused_ = def_.visible && def_.focus;
}

// A closed window refuses without recording. Otherwise the entry is recorded before the failure
// check, so a failing operation still shows in operations(); failures are looked up by op, while
// the entry may carry the argument, as in set_fullscreen:true.
std::expected<void, std::string> FakeWindow::record(const std::string& op, const std::string& entry) {
  if (destroyed_) return std::unexpected("window " + def_.label + " is closed");
  operations_.push_back(entry);
  if (auto it = failures_.find(op); it != failures_.end()) return std::unexpected(it->second);
  return {};
}

void FakeWindow::set_failure(const std::string& op, std::optional<std::string> error) {
  if (error) {
    failures_[op] = std::move(*error);
  } else {
    failures_.erase(op);
  }
}

void FakeWindow::dispatch(WindowEvent& event) { shell_.dispatch(*this, event); }

std::expected<void, std::string> FakeWindow::show() {
  auto r = record("show", "show");
  // Shown is raised only on a change from hidden; a second show is recorded but raises nothing.
  if (r && !visible_) {
    visible_ = true;
    WindowEvent ev(WindowEventKind::Shown);
    dispatch(ev);
  }
  return r;
}

std::expected<void, std::string> FakeWindow::hide() {
  auto r = record("hide", "hide");
  if (r && visible_) {
    visible_ = false;
    focused_ = false;
    WindowEvent ev(WindowEventKind::Hidden);
    dispatch(ev);
  }
  return r;
}

std::expected<void, std::string> FakeWindow::set_focus() {
  auto r = record("set_focus", "set_focus");
  if (r) focused_ = true;
  return r;
}

std::expected<void, std::string> FakeWindow::minimize() {
  auto r = record("minimize", "minimize");
  if (r) minimized_ = true;
  return r;
}

std::expected<void, std::string> FakeWindow::unminimize() {
  auto r = record("unminimize", "unminimize");
  if (r) minimized_ = false;
  return r;
}

std::expected<void, std::string> FakeWindow::maximize() {
  auto r = record("maximize", "maximize");
  if (r) maximized_ = true;
  return r;
}

std::expected<void, std::string> FakeWindow::unmaximize() {
  auto r = record("unmaximize", "unmaximize");
  if (r) maximized_ = false;
  return r;
}

std::expected<void, std::string> FakeWindow::set_fullscreen(bool on) {
  auto r = record("set_fullscreen", std::string("set_fullscreen:") + (on ? "true" : "false"));
  if (r) fullscreen_ = on;
  return r;
}

std::expected<bool, std::string> FakeWindow::is_fullscreen() const {
  if (destroyed_) return std::unexpected("window " + def_.label + " is closed");
  // Queries record nothing, so they never appear in operations().
  if (auto it = failures_.find("is_fullscreen"); it != failures_.end()) return std::unexpected(it->second);
  return fullscreen_;
}

std::expected<bool, std::string> FakeWindow::is_visible() const {
  if (destroyed_) return std::unexpected("window " + def_.label + " is closed");
  if (auto it = failures_.find("is_visible"); it != failures_.end()) return std::unexpected(it->second);
  return visible_;
}

std::expected<void, std::string> FakeWindow::set_title(std::string_view title) {
  auto r = record("set_title", "set_title:" + std::string(title));
  if (r) title_ = title;
  return r;
}

std::expected<void, std::string> FakeWindow::set_icon(std::span<const std::uint8_t> image) {
  auto r = record("set_icon", "set_icon");
  if (!r) return r;
  // An empty image is refused after the call was recorded and leaves the previous icon in place.
  if (image.empty()) return std::unexpected("empty icon image");
  icon_.assign(image.begin(), image.end());
  return {};
}

std::expected<void, std::string> FakeWindow::close() {
  auto r = record("close", "close");
  if (!r) return r;
  WindowEvent ev(WindowEventKind::CloseRequested);
  dispatch(ev);
  // A listener that prevents CloseRequested keeps the window open and the call still succeeds;
  // otherwise destroy()'s result is returned.
  if (!ev.prevented()) return destroy();
  return {};
}

std::expected<void, std::string> FakeWindow::destroy() {
  auto r = record("destroy", "destroy");
  if (!r) return r;
  visible_ = false;
  WindowEvent ev(WindowEventKind::Destroyed);
  // Destroyed is raised before destroyed_ is set, so listeners can still call the window; from
  // then on window(), windows() and get_window() skip it and every further operation fails.
  dispatch(ev);
  destroyed_ = true;
  return {};
}

std::expected<void, std::string> FakeWindow::emit_to(std::string_view event, const nlohmann::json& payload) {
  auto r = record("emit_to", "emit_to:" + std::string(event));
  if (r) shell_.events_.push_back({def_.label, std::string(event), payload});
  return r;
}

// ---------------------------------------------------------------------------------------------------------

void FakeShell::dispatch(FakeWindow& window, WindowEvent& event) {
  // Shell-wide listeners run before the window's own.
  for (auto& listener : listeners_) listener(window, event);
  // Listeners may add listeners; index so that growth does not invalidate the walk.
  for (std::size_t i = 0; i < window.listeners_.size(); ++i) window.listeners_[i](window, event);
}

std::expected<int, std::string> FakeShell::run() {
  for (const auto& def : startup_) {
    auto w = create_window(def);
    // A startup window that cannot be made ends run() before the setup hook and before any posted
    // function runs.
    if (!w) return std::unexpected("failed to create window " + def.label + ": " + w.error());
  }
  if (setup_) setup_(*this);
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mutex_);
      posted_cv_.wait(lock, [&] { return exit_code_.has_value() || !posted_.empty(); });
      // The exit code is checked before the queue, so functions still posted when an exit is
      // requested never run here.
      if (exit_code_) return *exit_code_;
      fn = std::move(posted_.front());
      posted_.pop_front();
    }
    // Runs without the lock held, so the function may post more or request the exit itself.
    fn();
  }
}

std::expected<Window*, std::string> FakeShell::create_window(const WindowDef& def) {
  // A failure set for the label wins over the checks on the label itself.
  if (auto it = create_failures_.find(def.label); it != create_failures_.end()) {
    return std::unexpected(it->second);
  }
  if (def.label.empty()) return std::unexpected("a window needs a label");
  // Only open windows count, so a label may be used again once its window was destroyed.
  if (get_window(def.label)) return std::unexpected("a window with label " + def.label + " already exists");
  windows_.push_back(std::make_unique<FakeWindow>(*this, def));
  return windows_.back().get();
}

FakeWindow* FakeShell::window(std::string_view label) {
  for (auto& w : windows_) {
    if (!w->destroyed_ && w->label() == label) return w.get();
  }
  return nullptr;
}

Window* FakeShell::get_window(std::string_view label) { return window(label); }

std::vector<Window*> FakeShell::windows() {
  std::vector<Window*> out;
  for (auto& w : windows_) {
    if (!w->destroyed_) out.push_back(w.get());
  }
  return out;
}

std::expected<void, std::string> FakeShell::emit(std::string_view event, const nlohmann::json& payload) {
  if (emit_failure_) return std::unexpected(*emit_failure_);
  events_.push_back({std::nullopt, std::string(event), payload});
  return {};
}

void FakeShell::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(fn));
  }
  posted_cv_.notify_all();
}

void FakeShell::request_exit(int code) {
  {
    std::lock_guard lock(mutex_);
    // The first requested code wins; later requests only wake the waiter again.
    if (!exit_code_) exit_code_ = code;
  }
  posted_cv_.notify_all();
}

std::optional<int> FakeShell::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

void FakeShell::set_create_failure(const std::string& label, std::optional<std::string> error) {
  if (error) {
    create_failures_[label] = std::move(*error);
  } else {
    create_failures_.erase(label);
  }
}

std::shared_ptr<const FakeAnswer> FakeShell::invoke(std::string label, std::string command,
                                                    InvokePayload payload) {
  auto answer = std::make_shared<FakeAnswer>();
  // The page is taken now: an answer given after a reload_page() of this label belongs to the old
  // page and is dropped.
  std::shared_ptr<PageLife> page = this->page(label);
  // Like the real shell, the answer travels to the main thread before the page sees it, and only the page
  // that made the call sees it.
  InvokeReply reply([this, answer, page](InvokeReply::Answer result) {
    post([answer, page, result = std::move(result)] {
      if (page->gone()) return;
      answer->delivered = true;
      answer->result = result;
      // Counts every delivery, so a test can tell one answer from several.
      ++answer->deliveries;
    });
  });
  if (!handler_) {
    // Even with no handler the rejection goes through post(), so it arrives only after a pump.
    reply.reject(command_not_found_text(command));
  } else {
    handler_(Invocation{std::move(command), std::move(payload), std::move(label), reply, std::move(page)});
  }
  return answer;
}

std::shared_ptr<PageLife> FakeShell::page(std::string_view label) {
  std::lock_guard lock(pages_mutex_);
  auto it = pages_.find(label);
  if (it == pages_.end()) {
    // Page numbers start at 1 and grow with every page made, so a reloaded page never shares its
    // number with the one it replaces.
    it = pages_.emplace(std::string(label), std::make_shared<PageLife>(std::string(label), ++page_numbers_)).first;
  }
  return it->second;
}

std::shared_ptr<PageLife> FakeShell::reload_page(std::string_view label) {
  std::shared_ptr<PageLife> old;
  {
    std::lock_guard lock(pages_mutex_);
    auto it = pages_.find(label);
    if (it != pages_.end()) {
      old = std::move(it->second);
      pages_.erase(it);
    }
  }
  // The old page is ended only after it left the map and outside the lock.
  if (old) old->end();
  return page(label);
}

bool FakeShell::request_close(std::string_view label) {
  FakeWindow* w = window(label);
  if (!w) return false;
  (void)w->close();
  // False also when the close failed or a listener prevented it.
  return w->destroyed_;
}

bool FakeShell::send_event(std::string_view label, WindowEventKind kind) {
  FakeWindow* w = window(label);
  if (!w) return false;
  WindowEvent event(kind);
  dispatch(*w, event);
  return true;
}

std::size_t FakeShell::pump() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      // Unlike run(), this ignores a requested exit and stops only when the queue is empty,
      // including functions posted while it ran.
      if (posted_.empty()) return ran;
      fn = std::move(posted_.front());
      posted_.pop_front();
    }
    fn();
    ++ran;
  }
}

}  // namespace calvisk
