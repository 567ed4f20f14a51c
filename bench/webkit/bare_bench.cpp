// The reference: a bare GTK + WebKitGTK program with nothing but a script message handler that echoes,
// running the same bench page from file://; prints one number on standard output.
//   webkit_bare_bench <page.html> roundtrip <calls>
//   webkit_bare_bench <page.html> big <tries> script|call
//   webkit_bare_bench <page.html> startup
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

const char* kShim = R"js(
(function () {
  const pending = new Map();
  let next = 1;
  window.bare = {
    invoke: function (cmd, args) {
      return new Promise(function (resolve) {
        const id = next++;
        pending.set(id, resolve);
        window.webkit.messageHandlers.bare.postMessage(JSON.stringify({ id: id, cmd: cmd, args: args }));
      });
    },
    reply: function (id, value) { const r = pending.get(id); pending.delete(id); r(value); },
    replyText: function (id, text) { window.bare.reply(id, JSON.parse(text)); },
  };
})();
)js";

struct Bench {
  std::chrono::steady_clock::time_point started;
  std::string mode;
  std::string transport;
  std::string big;
  WebKitWebView* view = nullptr;
  int code = 1;
};

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* b = static_cast<Bench*>(data);
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  const auto message = nlohmann::json::parse(text);
  g_free(text);
  const std::string id = message["id"].dump();
  const std::string cmd = message["cmd"];
  if (cmd == "result") {
    std::cout << message["args"].value("value", 0.0) << "\n";
    b->code = 0;
    gtk_main_quit();
    return;
  }
  if (cmd == "big" && b->transport == "call") {
    const std::string body = nlohmann::json(b->big).dump();
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", "id", g_variant_new_int64(message["id"].get<std::int64_t>()));
    g_variant_builder_add(&builder, "{sv}", "text", g_variant_new_string(body.c_str()));
    webkit_web_view_call_async_javascript_function(b->view, "window.bare.replyText(id, text);", -1,
                                                   g_variant_builder_end(&builder), nullptr, nullptr, nullptr,
                                                   nullptr, nullptr);
    return;
  }
  const std::string body = cmd == "big" ? nlohmann::json(b->big).dump() : message["args"].dump();
  const std::string script = "window.bare.reply(" + id + "," + body + ");";
  webkit_web_view_evaluate_javascript(b->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* b = static_cast<Bench*>(data);
  if (event != WEBKIT_LOAD_FINISHED || b->mode != "startup") return;
  const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - b->started);
  std::cout << ms.count() << "\n";
  b->code = 0;
  gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
  Bench b;
  b.started = std::chrono::steady_clock::now();
  if (argc < 3) {
    std::cerr << "usage: webkit_bare_bench <page.html> roundtrip|big|startup [count] [script|call]\n";
    return 2;
  }
  const std::string page = argv[1];
  b.mode = argv[2];
  const std::string count = argc > 3 ? argv[3] : "1000";
  b.transport = argc > 4 ? argv[4] : "script";
  b.big = "data:image/png;base64,";
  b.big.resize(16u << 20, 'A');

  gtk_init(nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* shim = webkit_user_script_new(kShim, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, shim);
  webkit_user_script_unref(shim);
  g_signal_connect(content, "script-message-received::bare", G_CALLBACK(on_message), &b);
  webkit_user_content_manager_register_script_message_handler(content, "bare");
  b.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  g_signal_connect(b.view, "load-changed", G_CALLBACK(on_load), &b);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(b.view));
  gtk_widget_show_all(window);
  gchar* uri = g_filename_to_uri(page.c_str(), nullptr, nullptr);
  const std::string address = std::string(uri) + "?mode=" + b.mode + "&n=" + count;
  g_free(uri);
  webkit_web_view_load_uri(b.view, address.c_str());
  g_timeout_add_seconds(
      60,
      [](gpointer) -> gboolean {
        std::cerr << "timed out\n";
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
  return b.code;
}
