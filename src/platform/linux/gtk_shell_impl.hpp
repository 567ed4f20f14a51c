// The inside of the GTK shell, shared by its parts: gtk_shell.cpp (the shell and its windows),
// gtk_page_bridge.cpp (invocations from the pages and their answers) and gtk_schemes.cpp (the bundle and
// asset schemes). Included by those files only.
#pragma once

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/answer_text.hpp"
#include "platform/asset_resolver.hpp"
#include "platform/invoke_message.hpp"
#include "platform/message_parts.hpp"
#include "platform/page_book.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/posix_asset_files.hpp"

namespace calvisk::gtk {

inline constexpr std::string_view kBundleScheme = "calvisk";
inline constexpr std::string_view kBundleOrigin = "calvisk://app/";
inline constexpr const char* kBundleOriginName = "calvisk://app";  // as the pages' origin is written
inline constexpr std::string_view kAssetScheme = "asset";
inline constexpr std::string_view kAssetOrigin = "asset://localhost/";
inline constexpr std::string_view kAnswerPath = "__answer/";
inline constexpr std::string_view kInvokePath = "__invoke";
inline constexpr std::string_view kKeyHeader = "X-Calvisk-Key";
inline constexpr std::string_view kSizeHintHeader = "X-Calvisk-Length";
inline constexpr std::string_view kPartHeader = "X-Calvisk-Part";
inline constexpr std::string_view kShellPrefix = "shell|";
inline constexpr const char* kMessageHandler = "calvisk";

std::string take_gerror(GError* error);
// The live shell, for the process-wide scheme handlers; null when there is none.
GtkShell::Impl*& current_shell();
// Registers the bundle and asset schemes with the default web context, once per process.
void register_schemes();

// Answers of the schemes (gtk_schemes.cpp). Each takes over `body` or `bytes`.
void finish(WebKitURISchemeRequest* request, int status, const char* reason, const std::string& content_type,
            GInputStream* body, gint64 length);
void finish_bytes(WebKitURISchemeRequest* request, int status, const char* reason, const std::string& content_type,
                  GBytes* bytes);
void finish_text(WebKitURISchemeRequest* request, int status, const char* reason, std::string text);
// A GBytes that owns a moved-in std::string, so that a body is never copied; `with_nul` counts the
// string's terminating NUL as part of the bytes (as a serialised GVariant string needs).
GBytes* bytes_owning(std::string&& data, bool with_nul = false);
// Queues `fn` on the main loop; the one way from any thread to the windows.
void post_to_main(std::function<void()> fn);

// The asset scope and the resolver that serves it, shared with the threads that open asset files so
// that a request in flight never outlives them.
struct AssetService {
  explicit AssetService(const AssetFolders& folders) : scope(folders) {}
  AssetScope scope;
  PosixAssetFiles files;
  AssetResolver resolver{scope, files};
};

class GtkWindowImpl;

struct GtkShell::Impl : std::enable_shared_from_this<GtkShell::Impl> {
  explicit Impl(GtkShellOptions o)
      : options(std::move(o)), bundle(options.bundle), assets(std::make_shared<AssetService>(options.folders)) {}

  GtkShell* self = nullptr;
  GtkShellOptions options;
  AssetBundle bundle;
  std::shared_ptr<AssetService> assets;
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

  // Answers left for their page to fetch, by "<label>/<page>/<id>".
  struct ParkedAnswer {
    std::shared_ptr<PageLife> page;
    bool ok = true;
    std::string text;
  };
  std::map<std::string, ParkedAnswer> parked_answers;
  // Every page of every window, and every message from them on its way to take_message.
  PageBook pages{[this](const std::shared_ptr<PageLife>& page, PageBook::Message message) {
                   take_message(page, std::move(message));
                 },
                 options.pending_calls ? *options.pending_calls : PendingCalls::process(), options.always_taken};
  // Large messages still coming in, in parts, and the timer that drops those that stopped coming.
  MessageParts posted{pages,
                      options.pending_calls ? *options.pending_calls : PendingCalls::process(),
                      Runtime::instance(),
                      post_to_main,
                      options.max_message_bytes,
                      options.message_idle_limit};
  guint expiry_timer = 0;

  // gtk_shell.cpp
  GtkWindowImpl* find(std::string_view label);
  GtkWindowImpl* find(WebKitWebView* view);
  void dispatch(GtkWindowImpl& window, WindowEvent& event);
  void on_window_destroyed(GtkWindowImpl& window);
  void quit();

  // gtk_page_bridge.cpp
  void on_message(GtkWindowImpl& window, TextBuffer text);
  void on_notice(GtkWindowImpl& window, PageNotice notice);
  void receive_posted_message(WebKitURISchemeRequest* request, GtkWindowImpl& window);
  // Looks for messages that stopped coming while any is unfinished.
  void watch_unfinished_messages();
  void take_message(const std::shared_ptr<PageLife>& page, std::expected<InvokeMessage, InvokeMessageRefusal> read);
  InvokeReply reply_for(std::shared_ptr<PageLife> page, std::uint64_t id);
  void handle_builtin(GtkWindowImpl& window, const Invocation& call);
  // Sends the answer to its page if that page is shown; keeps it if the page is in the page cache.
  void deliver(const std::shared_ptr<PageLife>& page, PageBook::Answer answer);
  void send_answer(GtkWindowImpl& window, const std::shared_ptr<PageLife>& page, PageBook::Answer answer);
  void drop_parked_answers(std::string_view label);
  // Drops what pages that are gone left behind: answers parked for them, messages still coming in.
  void drop_what_gone_pages_left();
  // Every page of window `label` is gone: the process that ran its pages ended, or (`closed`) the window
  // went away for good.
  void forget_window(std::string_view label, bool closed = false);

  // gtk_schemes.cpp
  void serve_bundle(WebKitURISchemeRequest* request);
  void serve_asset(WebKitURISchemeRequest* request);
};

class GtkWindowImpl final : public Window {
 public:
  GtkWindowImpl(GtkShell::Impl& shell, WindowDef def, std::string key)
      : shell_(shell), def_(std::move(def)), key_(std::move(key)) {}
  ~GtkWindowImpl() override {
    if (!destroyed_ && window_) gtk_widget_destroy(window_);
  }

  std::expected<void, std::string> build();

  const std::string& label() const override { return def_.label; }
  bool alive() const { return !destroyed_; }
  WebKitWebView* view() const { return view_; }
  // The secret the bridge of this window's top frame signs its messages with.
  const std::string& key() const { return key_; }
  // True while the view shows a page of the bundle.
  bool on_bundle_page() const {
    const char* uri = destroyed_ ? nullptr : webkit_web_view_get_uri(view_);
    return uri && std::string_view(uri).starts_with(kBundleOrigin);
  }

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

  // The payload travels as JSON text that the page parses: no value is ever written as script source.
  static std::string event_script(std::string_view event, const nlohmann::json& payload) {
    return "window.calvisk&&window.calvisk.__eventText(" + answer_json_text(nlohmann::json(std::string(event))) + "," +
           js_string_literal(answer_json_text(payload)) + ");";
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
    w->shell_.on_window_destroyed(*w);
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
    // Which page the view shows is told by the pages themselves (a load that starts may not replace the
    // page, and one from the page cache brings an old page back).
    if (load != WEBKIT_LOAD_FINISHED) return;
    WindowEvent event(WindowEventKind::PageLoaded);
    w->shell_.dispatch(*w, event);
  }
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
    // The pages it ran are gone with it, those in its page cache too.
    auto* w = static_cast<GtkWindowImpl*>(self);
    w->shell_.forget_window(w->label());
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
    // Only a page of the bundle may call commands, and of its frames only the top one, whose bridge
    // alone knows the window's key (checked when the message is read).
    if (w->destroyed_ || !w->on_bundle_page()) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    TextBuffer message(text ? std::string_view(text) : std::string_view());
    g_free(text);
    w->shell_.on_message(*w, std::move(message));
  }

  GtkShell::Impl& shell_;
  WindowDef def_;
  std::string key_;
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

}  // namespace calvisk::gtk
