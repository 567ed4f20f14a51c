/*
 * Runs the GTK shell: it starts GTK once per process, builds each window as a GtkWindow holding a
 * WebKit view with the bridge script injected, drives the GLib main loop, and passes window events
 * to the shell's listeners and then to the window's own. create() sets the process-wide current
 * shell before it registers the schemes. run() builds the startup windows and calls the setup hook
 * from the first idle callback, once the loop is running. request_exit() keeps the first exit code
 * under a mutex and posts the quit to the main loop. Destroyed windows stay in the shell's vector,
 * and the lookups skip them.
 */
#include "platform/linux/gtk_shell.hpp"

#include <algorithm>
#include <system_error>

#include "core/random.hpp"
#include "core/text.hpp"
#include "platform/linux/gtk_shell_impl.hpp"

namespace calvisk::gtk {

extern const char bridge_js[];  // generated from gtk_bridge.js

std::string take_gerror(GError* error) {
  // Takes ownership of `error` and frees it, so callers must not use it afterwards; a null error
  // or message yields "unknown error".
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// The function is moved to the heap and owned by the idle source, which runs it once
// (G_SOURCE_REMOVE) and then deletes it through the destroy notify.
void post_to_main(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Returns a reference so that create() can set the slot and the destructor can clear it.
GtkShell::Impl*& current_shell() {
  static GtkShell::Impl* current = nullptr;  // the scheme handlers are process-wide; so is the shell
  return current;
}

namespace {

// A fresh secret for a window's bridge.
std::expected<std::string, std::string> new_bridge_key() {
  // 16 random bytes become 32 lowercase hex characters; a failing random source becomes the error.
  auto bytes = random_bytes(16);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::string hex;
  append_hex_lower(ByteView(*bytes), hex);
  return hex;
}

}  // namespace

// Preconditions: a non-empty label and a positive width and height; both are checked before any
// GTK or WebKit object is made.
std::expected<void, std::string> GtkWindowImpl::build() {
  if (def_.label.empty()) return std::unexpected("a window needs a label");
  if (def_.width <= 0 || def_.height <= 0) return std::unexpected("window size must be positive");

  // The bridge is injected at document start and into the top frame only, so it runs before any
  // page script and no subframe gets the key.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string script = bridge_script_for(def_.label, key_, shell_.options);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  // The handler is connected before the registration so that no message under kMessageHandler can
  // arrive unhandled; on_script_message gets this window as its data.
  g_signal_connect(content, "script-message-received::calvisk", G_CALLBACK(on_script_message), this);
  if (!webkit_user_content_manager_register_script_message_handler(content, kMessageHandler)) {
    // No view exists yet, so releasing the manager is the whole cleanup.
    g_object_unref(content);
    return std::unexpected("cannot register the page message handler");
  }

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "web-context",
                                       webkit_web_context_get_default(), nullptr));
  // The view keeps its own reference to the content manager, so ours is dropped here.
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, shell_.options.console_to_stderr);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), def_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<gint>(def_.width), static_cast<gint>(def_.height));
  // Hints are set only when either minimum is given; the missing one becomes 0, e.g. only
  // min_width 300 gives hints 300×0.
  if (def_.min_width || def_.min_height) {
    GdkGeometry hints{};
    hints.min_width = static_cast<gint>(def_.min_width.value_or(0));
    hints.min_height = static_cast<gint>(def_.min_height.value_or(0));
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(GTK_WINDOW(window_), def_.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window_), def_.decorations);
  if (def_.centered) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  gtk_window_set_focus_on_map(GTK_WINDOW(window_), def_.focus);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // The view is shown now, but the window is shown only below, and only when def_.visible is set.
  gtk_widget_show(GTK_WIDGET(view_));
  // WebKit leaves file drops to the page whatever def_.file_drop says: the shell has no drop events yet.

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus), this);
  g_signal_connect(window_, "show", G_CALLBACK(on_visibility), this);
  g_signal_connect(window_, "hide", G_CALLBACK(on_visibility), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_press), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_policy), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);

  const std::string page = def_.page.empty() ? "index.html" : def_.page;
  webkit_web_view_load_uri(view_, (std::string(kBundleOrigin) + page).c_str());
  if (def_.visible) {
    // present() also raises and focuses the window; a plain show leaves focus where it is.
    if (def_.focus) {
      gtk_window_present(GTK_WINDOW(window_));
    } else {
      gtk_widget_show(window_);
    }
  }
  return {};
}

void GtkWindowImpl::snapshot(std::filesystem::path png,
                             std::function<void(std::expected<void, std::string>)> done) {
  // With the window gone, `done` runs at once on the caller's thread rather than later from the
  // main loop.
  if (destroyed_) {
    done(std::unexpected(closed_text()));
    return;
  }
  struct Job {
    std::filesystem::path png;
    std::function<void(std::expected<void, std::string>)> done;
  };
  webkit_web_view_get_snapshot(
      view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // The unique_ptr frees the job on every path out of the callback.
        std::unique_ptr<Job> job(static_cast<Job*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!surface) {
          job->done(std::unexpected(take_gerror(error)));
          return;
        }
        const cairo_status_t status = cairo_surface_write_to_png(surface, job->png.c_str());
        cairo_surface_destroy(surface);
        if (status != CAIRO_STATUS_SUCCESS) {
          job->done(std::unexpected(cairo_status_to_string(status)));
        } else {
          job->done({});
        }
      },
      new Job{std::move(png), std::move(done)});
}

// ---------------------------------------------------------------------------------------------------------

GtkWindowImpl* GtkShell::Impl::find(std::string_view label) {
  for (auto& w : windows) {
    // Dead windows are skipped, so a label becomes free again once its window is destroyed.
    if (w->alive() && w->label() == label) return w.get();
  }
  return nullptr;
}

GtkWindowImpl* GtkShell::Impl::find(WebKitWebView* view) {
  for (auto& w : windows) {
    if (w->alive() && w->view() == view) return w.get();
  }
  return nullptr;
}

void GtkShell::Impl::dispatch(GtkWindowImpl& window, WindowEvent& event) {
  // Shell-wide listeners run first, then the window's own. Indexing rereads size() on each pass,
  // so a listener added during the dispatch does not break the loop and is called as well.
  for (std::size_t i = 0; i < listeners.size(); ++i) listeners[i](window, event);
  window.dispatch_own(event);
}

void GtkShell::Impl::on_window_destroyed(GtkWindowImpl& window) {
  // The window's pages are forgotten as closed before the check for survivors.
  forget_window(window.label(), true);
  for (auto& w : windows) {
    if (w->alive()) return;
  }
  // The last window is gone: nothing can reach the program any more.
  self->request_exit(0);
}

void GtkShell::Impl::quit() {
  // Does nothing before run() has made the loop or after the loop has stopped.
  if (loop && g_main_loop_is_running(loop)) g_main_loop_quit(loop);
}

// ---------------------------------------------------------------------------------------------------------

std::string bridge_script_for(std::string_view label, std::string_view key, const GtkShellOptions& options) {
  // Trailing newlines and spaces are trimmed so that the argument list follows the script's last
  // expression directly. With the default options this gives
  // "...(\"main\",\"<key>\",262144,16777216);", and the part length is raised to at least 2.
  std::string script = bridge_js;
  while (!script.empty() && (script.back() == '\n' || script.back() == ' ')) script.pop_back();
  return script + "(" + answer_json_text(nlohmann::json(std::string(label))) + "," +
         answer_json_text(nlohmann::json(std::string(key))) + "," + std::to_string(options.large_message_chars) + "," +
         std::to_string(std::max<std::size_t>(options.message_part_chars, 2)) + ");";
}

GtkShell::GtkShell(GtkShellOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
  // The back-pointer lets Impl call the public methods, such as create_window and request_exit.
  impl_->self = this;
}

std::expected<std::unique_ptr<GtkShell>, std::string> GtkShell::create(GtkShellOptions options) {
  // Only one shell may exist per process, because the scheme handlers reach it through
  // current_shell().
  if (current_shell()) return std::unexpected("a shell already exists in this process");
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");
  std::unique_ptr<GtkShell> shell(new GtkShell(std::move(options)));
  // This is set before register_schemes so that the handlers can find the shell.
  current_shell() = shell->impl_.get();
  register_schemes();
  return shell;
}

GtkShell::~GtkShell() {
  // The flag is set first so that the destroy and delete handlers fired by clearing the windows
  // skip dispatch and on_window_destroyed.
  impl_->shutting_down = true;
  if (impl_->expiry_timer != 0) g_source_remove(std::exchange(impl_->expiry_timer, 0));
  // Each GtkWindowImpl destructor destroys its widget if it is still alive.
  impl_->windows.clear();
  if (impl_->loop) g_main_loop_unref(impl_->loop);
  // The slot is cleared only if it still points at this shell.
  if (current_shell() == impl_.get()) current_shell() = nullptr;
}

void GtkShell::set_invoke_handler(InvokeHandler handler) { impl_->handler = std::move(handler); }
void GtkShell::add_window_listener(WindowListener listener) { impl_->listeners.push_back(std::move(listener)); }
void GtkShell::add_startup_window(WindowDef def) { impl_->startup.push_back(std::move(def)); }
void GtkShell::set_setup_hook(std::function<void(Shell&)> hook) { impl_->setup = std::move(hook); }
AssetScope& GtkShell::asset_scope() { return impl_->assets->scope; }

std::expected<int, std::string> GtkShell::run() {
  // The loop is made on the first call to run() and reused after that.
  if (!impl_->loop) impl_->loop = g_main_loop_new(nullptr, FALSE);
  // A weak pointer makes the posted startup callback a no-op if the shell is gone before it runs.
  std::weak_ptr<Impl> weak = impl_;
  post_to_main([weak] {
    auto impl = weak.lock();
    if (!impl) return;
    for (const auto& def : impl->startup) {
      auto built = impl->self->create_window(def);
      if (!built) {
        // The first window that fails stops the startup, and run() returns this error instead of
        // an exit code.
        impl->startup_error = "cannot create window " + def.label + ": " + built.error();
        impl->quit();
        return;
      }
    }
    if (impl->setup) impl->setup(*impl->self);
  });
  {
    std::lock_guard lock(impl_->exit_mutex);
    // An exit requested before run() returns that code without entering the loop.
    if (impl_->exit_code) return *impl_->exit_code;
  }
  g_main_loop_run(impl_->loop);
  if (impl_->startup_error) return std::unexpected(*impl_->startup_error);
  std::lock_guard lock(impl_->exit_mutex);
  return impl_->exit_code.value_or(0);
}

std::expected<Window*, std::string> GtkShell::create_window(const WindowDef& def) {
  // Labels must be unique among live windows.
  if (impl_->find(def.label)) return std::unexpected("a window with label " + def.label + " already exists");
  auto key = new_bridge_key();
  if (!key) return std::unexpected("no key for the page bridge: " + key.error());
  auto window = std::make_unique<GtkWindowImpl>(*impl_, def, std::move(*key));
  // A window that fails to build is never stored; the unique_ptr destroys it here.
  if (auto built = window->build(); !built) return std::unexpected(built.error());
  impl_->windows.push_back(std::move(window));
  return impl_->windows.back().get();
}

Window* GtkShell::get_window(std::string_view label) { return impl_->find(label); }

std::vector<Window*> GtkShell::windows() {
  std::vector<Window*> out;
  for (auto& w : impl_->windows) {
    if (w->alive()) out.push_back(w.get());
  }
  return out;
}

std::expected<void, std::string> GtkShell::emit(std::string_view event, const nlohmann::json& payload) {
  // The script is built once and run in every live window. The result is always success, even when
  // no window is alive.
  const std::string script = GtkWindowImpl::event_script(event, payload);
  for (auto& w : impl_->windows) {
    if (w->alive()) w->run_script(script);
  }
  return {};
}

void GtkShell::post(std::function<void()> fn) { post_to_main(std::move(fn)); }

void GtkShell::request_exit(int code) {
  {
    std::lock_guard lock(impl_->exit_mutex);
    // Only the first requested code is kept; later requests still post a quit.
    if (!impl_->exit_code) impl_->exit_code = code;
  }
  std::weak_ptr<Impl> weak = impl_;
  // The quit goes through the main loop, so request_exit can be called from any thread.
  post_to_main([weak] {
    if (auto impl = weak.lock()) impl->quit();
  });
}

void GtkShell::save_snapshot(std::string_view label, std::filesystem::path png,
                             std::function<void(std::expected<void, std::string>)> done) {
  GtkWindowImpl* window = impl_->find(label);
  // When no live window has this label, `done` runs at once with the error.
  if (!window) return done(std::unexpected("no window " + std::string(label)));
  window->snapshot(std::move(png), std::move(done));
}

void GtkShell::forget_parked_answers(std::string_view label) { impl_->drop_parked_answers(label); }

}  // namespace calvisk::gtk
