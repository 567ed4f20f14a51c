#include "platform/linux/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <map>
#include <mutex>
#include <optional>
#include <system_error>

#include "platform/linux/gtk_mime.hpp"

namespace calvisk::gtk {

extern const char bridge_js[];  // generated from gtk_bridge.js

namespace {

constexpr std::string_view kBundleScheme = "calvisk";
constexpr std::string_view kBundleOrigin = "calvisk://app/";
constexpr std::string_view kAssetScheme = "asset";
constexpr std::string_view kAssetOrigin = "asset://localhost/";
constexpr std::string_view kAnswerPath = "__answer/";
constexpr std::string_view kShellPrefix = "shell|";
constexpr const char* kMessageHandler = "calvisk";

template <class Json>
std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string take_gerror(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// A GBytes that owns a moved-in container, so that a response body is never copied.
template <typename Container>
GBytes* bytes_owning(Container&& data) {
  auto* owned = new std::decay_t<Container>(std::forward<Container>(data));
  return g_bytes_new_with_free_func(owned->data(), owned->size(),
                                    [](gpointer p) { delete static_cast<std::decay_t<Container>*>(p); }, owned);
}

void finish(WebKitURISchemeRequest* request, int status, const char* reason, const std::string& content_type,
            GInputStream* body, gint64 length) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, length);
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // The headers given here replace the response's own, the content type included.
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(body);
}

void finish_bytes(WebKitURISchemeRequest* request, int status, const char* reason,
                  const std::string& content_type, GBytes* bytes) {
  const gint64 length = static_cast<gint64>(g_bytes_get_size(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  finish(request, status, reason, content_type, stream, length);
}

void finish_text(WebKitURISchemeRequest* request, int status, const char* reason, std::string text) {
  finish_bytes(request, status, reason, "text/plain; charset=utf-8", bytes_owning(std::move(text)));
}

// The path part of "<origin><path>[?query][#fragment]", percent-decoded; nullopt when malformed.
std::optional<std::string> decoded_path(std::string_view uri, std::string_view origin) {
  if (!uri.starts_with(origin)) return std::nullopt;
  std::string_view rest = uri.substr(origin.size());
  rest = rest.substr(0, rest.find_first_of("?#"));
  char* decoded = g_uri_unescape_segment(rest.data(), rest.data() + rest.size(), nullptr);
  if (!decoded) return std::nullopt;
  std::string out(decoded);
  g_free(decoded);
  return out;
}

GtkShell::Impl* g_current = nullptr;  // the scheme handlers are process-wide; so is the shell

}  // namespace

class GtkWindowImpl;

struct GtkShell::Impl : std::enable_shared_from_this<GtkShell::Impl> {
  GtkShell* self = nullptr;
  GtkShellOptions options;
  AssetBundle bundle;
  AssetScope scope;
  InvokeHandler handler;
  std::vector<WindowListener> listeners;
  std::vector<WindowDef> startup;
  std::function<void(Shell&)> setup;
  std::vector<std::unique_ptr<GtkWindowImpl>> windows;  // destroyed ones stay, so pointers never dangle
  GMainLoop* loop = nullptr;
  std::optional<std::string> startup_error;
  bool shutting_down = false;

  std::mutex exit_mutex;
  std::optional<int> exit_code;

  std::map<std::string, std::string> parked_answers;  // "<label>/<id>" -> JSON text

  explicit Impl(GtkShellOptions o) : options(std::move(o)), bundle(options.bundle), scope(options.folders) {}

  GtkWindowImpl* find(std::string_view label);
  GtkWindowImpl* find(WebKitWebView* view);
  void dispatch(GtkWindowImpl& window, WindowEvent& event);
  void on_window_destroyed();
  void on_message(GtkWindowImpl& window, const std::string& text);
  void handle_builtin(GtkWindowImpl& window, const Invocation& call);
  void deliver(const std::string& label, const nlohmann::json& id, InvokeReply::Answer r);
  void serve_bundle(WebKitURISchemeRequest* request);
  void serve_asset(WebKitURISchemeRequest* request);
  void quit();
};

static void post_to_main(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

class GtkWindowImpl final : public Window {
 public:
  GtkWindowImpl(GtkShell::Impl& shell, WindowDef def) : shell_(shell), def_(std::move(def)) {}
  ~GtkWindowImpl() override {
    if (!destroyed_ && window_) gtk_widget_destroy(window_);
  }

  std::expected<void, std::string> build();

  const std::string& label() const override { return def_.label; }
  bool alive() const { return !destroyed_; }
  WebKitWebView* view() const { return view_; }

  std::expected<void, std::string> show() override {
    return act([&] {
      if (def_.focus) {
        gtk_window_present(GTK_WINDOW(window_));
      } else {
        gtk_widget_show(window_);
      }
    });
  }
  std::expected<void, std::string> hide() override { return act([&] { gtk_widget_hide(window_); }); }
  std::expected<void, std::string> set_focus() override {
    return act([&] {
      gtk_window_present(GTK_WINDOW(window_));
      gtk_widget_grab_focus(GTK_WIDGET(view_));
    });
  }
  std::expected<void, std::string> minimize() override {
    return act([&] { gtk_window_iconify(GTK_WINDOW(window_)); });
  }
  std::expected<void, std::string> unminimize() override {
    return act([&] { gtk_window_deiconify(GTK_WINDOW(window_)); });
  }
  std::expected<void, std::string> maximize() override {
    return act([&] { gtk_window_maximize(GTK_WINDOW(window_)); });
  }
  std::expected<void, std::string> unmaximize() override {
    return act([&] { gtk_window_unmaximize(GTK_WINDOW(window_)); });
  }
  std::expected<void, std::string> set_fullscreen(bool on) override {
    return act([&] {
      // The window manager answers later, or never (none runs); until it reports the state asked for,
      // that state is the window's.
      requested_fullscreen_ = on;
      if (on) {
        gtk_window_fullscreen(GTK_WINDOW(window_));
      } else {
        gtk_window_unfullscreen(GTK_WINDOW(window_));
      }
    });
  }
  std::expected<bool, std::string> is_fullscreen() const override {
    if (destroyed_) return std::unexpected(closed_text());
    return requested_fullscreen_.value_or(fullscreen_);
  }
  std::expected<bool, std::string> is_visible() const override {
    if (destroyed_) return std::unexpected(closed_text());
    return gtk_widget_get_visible(window_) != FALSE;
  }
  std::expected<void, std::string> set_title(std::string_view title) override {
    return act([&] { gtk_window_set_title(GTK_WINDOW(window_), std::string(title).c_str()); });
  }
  std::expected<void, std::string> set_icon(std::span<const std::uint8_t> image) override {
    if (destroyed_) return std::unexpected(closed_text());
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GError* error = nullptr;
    if (!gdk_pixbuf_loader_write(loader, image.data(), image.size(), &error) ||
        !gdk_pixbuf_loader_close(loader, &error)) {
      g_object_unref(loader);
      return std::unexpected(take_gerror(error));
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (!pixbuf) {
      g_object_unref(loader);
      return std::unexpected("the icon is not an image");
    }
    gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
    g_object_unref(loader);
    return {};
  }
  std::expected<void, std::string> close() override {
    if (destroyed_) return std::unexpected(closed_text());
    if (!close_requested()) gtk_widget_destroy(window_);
    return {};
  }
  std::expected<void, std::string> destroy() override {
    if (destroyed_) return std::unexpected(closed_text());
    gtk_widget_destroy(window_);
    return {};
  }
  std::expected<void, std::string> emit_to(std::string_view event, const nlohmann::json& payload) override {
    if (destroyed_) return std::unexpected(closed_text());
    run_script(event_script(event, payload));
    return {};
  }
  void add_listener(WindowListener listener) override { listeners_.push_back(std::move(listener)); }

  static std::string event_script(std::string_view event, const nlohmann::json& payload) {
    return "window.calvisk&&window.calvisk.__event(" + dump_json(nlohmann::json(std::string(event))) + "," + dump_json(payload) +
           ");";
  }

  void run_script(const std::string& script) {
    if (destroyed_) return;
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }

  void call_function(const std::string& body, GVariant* args) {
    if (destroyed_) return;
    webkit_web_view_call_async_javascript_function(view_, body.c_str(), static_cast<gssize>(body.size()), args,
                                                   nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // True when a listener stopped the close.
  bool close_requested() {
    WindowEvent event(WindowEventKind::CloseRequested);
    shell_.dispatch(*this, event);
    return event.prevented();
  }

  void dispatch_own(WindowEvent& event) {
    for (std::size_t i = 0; i < listeners_.size(); ++i) listeners_[i](*this, event);
  }

  void start_dragging() {
    if (destroyed_ || !press_button_) return;
    gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(press_button_), press_x_, press_y_,
                               press_time_);
  }

  void snapshot(std::filesystem::path png, std::function<void(std::expected<void, std::string>)> done);

 private:
  std::string closed_text() const { return "window " + def_.label + " is closed"; }

  template <typename F>
  std::expected<void, std::string> act(F&& f) {
    if (destroyed_) return std::unexpected(closed_text());
    f();
    return {};
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<GtkWindowImpl*>(self);
    if (w->shell_.shutting_down) return FALSE;
    return w->close_requested() ? TRUE : FALSE;
  }
  static void on_destroy(GtkWidget*, gpointer self) {
    auto* w = static_cast<GtkWindowImpl*>(self);
    if (w->destroyed_) return;
    w->destroyed_ = true;
    if (w->shell_.shutting_down) return;
    WindowEvent event(WindowEventKind::Destroyed);
    w->shell_.dispatch(*w, event);
    w->shell_.on_window_destroyed();
  }
  static gboolean on_state(GtkWidget*, GdkEventWindowState* ev, gpointer self) {
    auto* w = static_cast<GtkWindowImpl*>(self);
    const bool fullscreen = (ev->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    // A report of the state asked for settles the request; an earlier state still on its way does not.
    if (w->requested_fullscreen_ == fullscreen) w->requested_fullscreen_.reset();
    if (fullscreen != w->fullscreen_) {
      w->fullscreen_ = fullscreen;
      WindowEvent event(WindowEventKind::FullscreenChanged);
      w->shell_.dispatch(*w, event);
    }
    return FALSE;
  }
  static gboolean on_focus(GtkWidget*, GdkEventFocus* ev, gpointer self) {
    auto* w = static_cast<GtkWindowImpl*>(self);
    WindowEvent event(ev->in ? WindowEventKind::Focused : WindowEventKind::Unfocused);
    w->shell_.dispatch(*w, event);
    return FALSE;
  }
  static void on_visibility(GtkWidget* widget, gpointer self) {
    auto* w = static_cast<GtkWindowImpl*>(self);
    if (w->destroyed_ || w->shell_.shutting_down) return;
    WindowEvent event(gtk_widget_get_visible(widget) ? WindowEventKind::Shown : WindowEventKind::Hidden);
    w->shell_.dispatch(*w, event);
  }
  static gboolean on_press(GtkWidget*, GdkEventButton* ev, gpointer self) {
    auto* w = static_cast<GtkWindowImpl*>(self);
    w->press_button_ = ev->button;
    w->press_x_ = static_cast<gint>(ev->x_root);
    w->press_y_ = static_cast<gint>(ev->y_root);
    w->press_time_ = ev->time;
    return FALSE;
  }
  static void on_load(WebKitWebView*, WebKitLoadEvent load, gpointer self) {
    auto* w = static_cast<GtkWindowImpl*>(self);
    if (load != WEBKIT_LOAD_FINISHED) return;
    WindowEvent event(WindowEventKind::PageLoaded);
    w->shell_.dispatch(*w, event);
  }
  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                            gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // The pages stay inside the bundle: other origins are neither opened here nor anywhere else.
    if (uri && std::string_view(uri).starts_with(kBundleOrigin)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    auto* w = static_cast<GtkWindowImpl*>(self);
    if (w->destroyed_) return;
    // Only a page of the bundle may call commands.
    const char* uri = webkit_web_view_get_uri(w->view_);
    if (!uri || !std::string_view(uri).starts_with(kBundleOrigin)) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    std::string message(text ? text : "");
    g_free(text);
    w->shell_.on_message(*w, message);
  }

  GtkShell::Impl& shell_;
  WindowDef def_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool destroyed_ = false;
  bool fullscreen_ = false;                   // as the window system last reported it
  std::optional<bool> requested_fullscreen_;  // asked for and not yet reported
  std::vector<WindowListener> listeners_;
  guint press_button_ = 0;
  gint press_x_ = 0;
  gint press_y_ = 0;
  guint32 press_time_ = 0;
};

std::expected<void, std::string> GtkWindowImpl::build() {
  if (def_.label.empty()) return std::unexpected("a window needs a label");
  if (def_.width <= 0 || def_.height <= 0) return std::unexpected("window size must be positive");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string script = bridge_script_for(def_.label);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  g_signal_connect(content, "script-message-received::calvisk", G_CALLBACK(on_script_message), this);
  if (!webkit_user_content_manager_register_script_message_handler(content, kMessageHandler)) {
    g_object_unref(content);
    return std::unexpected("cannot register the page message handler");
  }

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "web-context",
                                       webkit_web_context_get_default(), nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, shell_.options.console_to_stderr);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), def_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<gint>(def_.width), static_cast<gint>(def_.height));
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

  const std::string page = def_.page.empty() ? "index.html" : def_.page;
  webkit_web_view_load_uri(view_, (std::string(kBundleOrigin) + page).c_str());
  if (def_.visible) {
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
  for (std::size_t i = 0; i < listeners.size(); ++i) listeners[i](window, event);
  window.dispatch_own(event);
}

void GtkShell::Impl::on_window_destroyed() {
  for (auto& w : windows) {
    if (w->alive()) return;
  }
  // The last window is gone: nothing can reach the program any more.
  self->request_exit(0);
}

void GtkShell::Impl::quit() {
  if (loop && g_main_loop_is_running(loop)) g_main_loop_quit(loop);
}

void GtkShell::Impl::on_message(GtkWindowImpl& window, const std::string& text) {
  const auto message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object() || !message.contains("id") || !message["id"].is_number_integer() ||
      !message.contains("cmd") || !message["cmd"].is_string()) {
    return;
  }
  const nlohmann::json id = message["id"];
  std::string command = message["cmd"].get<std::string>();
  InvokePayload payload = nlohmann::json::object();
  if (auto bytes = message.find("bytes"); bytes != message.end() && bytes->is_string()) {
    gsize size = 0;
    guchar* raw = g_base64_decode(bytes->get_ref<const std::string&>().c_str(), &size);
    payload = std::vector<std::uint8_t>(raw, raw + size);
    g_free(raw);
  } else if (auto args = message.find("args"); args != message.end()) {
    payload = *args;
  }

  std::weak_ptr<Impl> weak = weak_from_this();
  const std::string label = window.label();
  InvokeReply reply([weak, label, id](InvokeReply::Answer result) {
    post_to_main([weak, label, id, result = std::move(result)]() mutable {
      if (auto shell = weak.lock()) shell->deliver(label, id, std::move(result));
    });
  });
  Invocation call{std::move(command), std::move(payload), label, std::move(reply)};
  if (call.command.starts_with(kShellPrefix)) {
    handle_builtin(window, call);
  } else if (handler) {
    handler(std::move(call));
  } else {
    call.reply.reject(command_not_found_text(call.command));
  }
}

void GtkShell::Impl::handle_builtin(GtkWindowImpl& window, const Invocation& call) {
  const auto* args = std::get_if<nlohmann::json>(&call.payload);
  auto text_arg = [&](const char* key) -> std::optional<std::string> {
    if (!args || !args->is_object()) return std::nullopt;
    auto it = args->find(key);
    if (it == args->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto answer = [&](std::expected<void, std::string> r) {
    if (r) {
      call.reply.reply(nullptr);
    } else {
      call.reply.reject(r.error());
    }
  };

  if (call.command == "shell|emit") {
    auto event = text_arg("event");
    if (!event) return (void)call.reply.reject("missing event name");
    return answer(self->emit(*event, args->value("payload", nlohmann::json())));
  }
  if (call.command != "shell|window") return (void)call.reply.reject(command_not_found_text(call.command));
  const auto op = text_arg("op").value_or("");
  if (op == "show") return answer(window.show());
  if (op == "hide") return answer(window.hide());
  if (op == "minimize") return answer(window.minimize());
  if (op == "maximize") return answer(window.maximize());
  if (op == "unmaximize") return answer(window.unmaximize());
  if (op == "setTitle") return answer(window.set_title(text_arg("title").value_or("")));
  if (op == "startDragging") {
    window.start_dragging();
    return answer({});
  }
  if (op == "close") {
    // Answer first: the page may be gone once the close has gone through.
    call.reply.reply(nullptr);
    const std::string label = window.label();
    std::weak_ptr<Impl> weak = weak_from_this();
    post_to_main([weak, label] {
      if (auto shell = weak.lock()) {
        if (auto* w = shell->find(label)) (void)w->close();
      }
    });
    return;
  }
  call.reply.reject("unknown window operation: " + op);
}

void GtkShell::Impl::deliver(const std::string& label, const nlohmann::json& id,
                             InvokeReply::Answer result) {
  GtkWindowImpl* window = find(label);
  if (!window) return;
  const bool ok = result.has_value();
  std::string body = ok ? dump_json(*result) : dump_json(nlohmann::json(result.error()));
  const std::string id_text = id.dump();
  const char* ok_text = ok ? "true" : "false";

  AnswerTransport transport =
      body.size() < options.large_answer_bytes ? AnswerTransport::Script : options.large_answers;
  switch (transport) {
    case AnswerTransport::Script: {
      std::string script;
      script.reserve(body.size() + 64);
      script.append("window.calvisk.__settle(").append(id_text).append(",").append(ok_text).append(",");
      script.append(body).append(");");
      window->run_script(script);
      break;
    }
    case AnswerTransport::FunctionCall: {
      // The text travels as a string argument: no escaping, no script to parse.
      GVariantBuilder builder;
      g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&builder, "{sv}", "text", g_variant_new_string(body.c_str()));
      window->call_function("window.calvisk.__settleText(" + id_text + "," + ok_text + ",text);",
                            g_variant_builder_end(&builder));
      break;
    }
    case AnswerTransport::Fetch: {
      parked_answers[label + "/" + id_text] = std::move(body);
      window->run_script("window.calvisk.__fetch(" + id_text + "," + ok_text + ");");
      break;
    }
  }
}

void GtkShell::Impl::serve_bundle(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto path = decoded_path(uri ? uri : "", kBundleOrigin);
  if (!path) return finish_text(request, 400, "Bad Request", "bad address");
  if (path->empty()) *path = "index.html";

  if (path->starts_with(kAnswerPath)) {
    GtkWindowImpl* window = find(webkit_uri_scheme_request_get_web_view(request));
    auto it = window ? parked_answers.find(window->label() + "/" + path->substr(kAnswerPath.size()))
                     : parked_answers.end();
    if (it == parked_answers.end()) return finish_text(request, 404, "Not Found", "no such answer");
    std::string body = std::move(it->second);
    parked_answers.erase(it);
    return finish_bytes(request, 200, "OK", "application/json", bytes_owning(std::move(body)));
  }

  const PackedFile* file = bundle.find(*path);
  if (!file) return finish_text(request, 404, "Not Found", "not in the bundle: " + *path);
  auto data = bundle.read(*file);
  if (!data) return finish_text(request, 500, "Internal Server Error", data.error());
  finish_bytes(request, 200, "OK", std::string(file->content_type), bytes_owning(std::move(*data)));
}

void GtkShell::Impl::serve_asset(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto path = decoded_path(uri ? uri : "", kAssetOrigin);
  if (!path || path->empty() || path->front() != '/' || path->find('\0') != std::string::npos) {
    return finish_text(request, 400, "Bad Request", "bad asset address");
  }
  // The check runs on the resolved path: "..", "." and symbolic links cannot leave the scope.
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::canonical(*path, ec);
  const std::filesystem::path checked = ec ? AssetScope::canonical_or_lexical(*path) : resolved;
  if (!scope.allows(checked)) return finish_text(request, 403, "Forbidden", "outside the asset scope");
  if (ec || !std::filesystem::is_regular_file(resolved, ec)) {
    return finish_text(request, 404, "Not Found", "no such file");
  }
  GFile* file = g_file_new_for_path(resolved.c_str());
  GError* error = nullptr;
  GFileInputStream* stream = g_file_read(file, nullptr, &error);
  g_object_unref(file);
  if (!stream) return finish_text(request, 404, "Not Found", take_gerror(error));
  const auto size = std::filesystem::file_size(resolved, ec);
  finish(request, 200, "OK", std::string(content_type_for(resolved.string())), G_INPUT_STREAM(stream),
         ec ? -1 : static_cast<gint64>(size));
}

// The schemes are registered once per process but served by whichever shell is live; a request that
// arrives after the shell has gone is still answered, so that the page never waits on it.
template <void (GtkShell::Impl::*Serve)(WebKitURISchemeRequest*)>
void serve_scheme(WebKitURISchemeRequest* request, gpointer) {
  if (g_current) {
    (g_current->*Serve)(request);
  } else {
    finish_text(request, 503, "Service Unavailable", "shell gone");
  }
}

// ---------------------------------------------------------------------------------------------------------

std::string bridge_script_for(std::string_view label) {
  std::string script = bridge_js;
  while (!script.empty() && (script.back() == '\n' || script.back() == ' ')) script.pop_back();
  return script + "(" + dump_json(nlohmann::json(std::string(label))) + ");";
}

GtkShell::GtkShell(GtkShellOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
  impl_->self = this;
}

std::expected<std::unique_ptr<GtkShell>, std::string> GtkShell::create(GtkShellOptions options) {
  if (g_current) return std::unexpected("a shell already exists in this process");
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");
  std::unique_ptr<GtkShell> shell(new GtkShell(std::move(options)));
  g_current = shell->impl_.get();

  static bool registered = false;
  if (!registered) {
    registered = true;
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, std::string(kBundleScheme).c_str(),
                                           serve_scheme<&GtkShell::Impl::serve_bundle>, nullptr, nullptr);
    webkit_web_context_register_uri_scheme(context, std::string(kAssetScheme).c_str(),
                                           serve_scheme<&GtkShell::Impl::serve_asset>, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    for (std::string_view scheme : {kBundleScheme, kAssetScheme}) {
      const std::string name(scheme);
      webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
    }
  }
  return shell;
}

GtkShell::~GtkShell() {
  impl_->shutting_down = true;
  impl_->windows.clear();
  if (impl_->loop) g_main_loop_unref(impl_->loop);
  if (g_current == impl_.get()) g_current = nullptr;
}

void GtkShell::set_invoke_handler(InvokeHandler handler) { impl_->handler = std::move(handler); }
void GtkShell::add_window_listener(WindowListener listener) { impl_->listeners.push_back(std::move(listener)); }
void GtkShell::add_startup_window(WindowDef def) { impl_->startup.push_back(std::move(def)); }
void GtkShell::set_setup_hook(std::function<void(Shell&)> hook) { impl_->setup = std::move(hook); }
AssetScope& GtkShell::asset_scope() { return impl_->scope; }

std::expected<int, std::string> GtkShell::run() {
  if (!impl_->loop) impl_->loop = g_main_loop_new(nullptr, FALSE);
  std::weak_ptr<Impl> weak = impl_;
  post_to_main([weak] {
    auto impl = weak.lock();
    if (!impl) return;
    for (const auto& def : impl->startup) {
      auto built = impl->self->create_window(def);
      if (!built) {
        impl->startup_error = "cannot create window " + def.label + ": " + built.error();
        impl->quit();
        return;
      }
    }
    if (impl->setup) impl->setup(*impl->self);
  });
  {
    std::lock_guard lock(impl_->exit_mutex);
    if (impl_->exit_code) return *impl_->exit_code;
  }
  g_main_loop_run(impl_->loop);
  if (impl_->startup_error) return std::unexpected(*impl_->startup_error);
  std::lock_guard lock(impl_->exit_mutex);
  return impl_->exit_code.value_or(0);
}

std::expected<Window*, std::string> GtkShell::create_window(const WindowDef& def) {
  if (impl_->find(def.label)) return std::unexpected("a window with label " + def.label + " already exists");
  auto window = std::make_unique<GtkWindowImpl>(*impl_, def);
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
    if (!impl_->exit_code) impl_->exit_code = code;
  }
  std::weak_ptr<Impl> weak = impl_;
  post_to_main([weak] {
    if (auto impl = weak.lock()) impl->quit();
  });
}

void GtkShell::save_snapshot(std::string_view label, std::filesystem::path png,
                             std::function<void(std::expected<void, std::string>)> done) {
  GtkWindowImpl* window = impl_->find(label);
  if (!window) return done(std::unexpected("no window " + std::string(label)));
  window->snapshot(std::move(png), std::move(done));
}

}  // namespace calvisk::gtk
