// The reference: a bare GTK + WebKitGTK program running the same bench page from a scheme of its own,
// with a shim that does the same JSON work as our bridge and nothing else: messages are JSON text with an
// id and a command line in front, small arguments are parsed with nlohmann::json, answers are JSON text
// the page parses (or, for "script", a literal in the evaluated script).
//   webkit_bare_bench <dist folder> roundtrip <calls>
//   webkit_bare_bench <dist folder> big <tries> script|call|fetch
//   webkit_bare_bench <dist folder> startup
//   webkit_bare_bench <dist folder> invoke|bytes|message <n> post|fetch
// For the large calls it measures delivery alone: from the page's call until the message text is in
// native memory ("ms"), posted to the message handler or posted to the scheme as a request body.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

const char* kShim = R"js(
(function () {
  const pending = new Map();
  let next = 1;
  const params = new URLSearchParams(location.search);
  const deliver = params.get('deliver') || 'post';
  const post = (text) => window.webkit.messageHandlers.bare.postMessage(text);
  window.bare = {
    invoke: function (cmd, args) {
      return new Promise(function (resolve) {
        const id = next++;
        pending.set(id, resolve);
        const text = id + '\n' + cmd + '\n' + JSON.stringify(args);
        if (deliver === 'fetch' && text.length > 65536) {
          fetch('bare://app/__post', { method: 'POST', body: text });
        } else {
          post(text);
        }
      });
    },
    reply: function (id, value) { const r = pending.get(id); pending.delete(id); r(value); },
    replyText: function (id, text) { window.bare.reply(id, JSON.parse(text)); },
    fetchAnswer: function (id) {
      fetch('bare://app/__answer').then((r) => r.text()).then((text) => window.bare.replyText(id, text));
    },
  };
})();
)js";

// State shared by every callback as user data; it lives in main's frame for the whole of gtk_main.
// code starts at 1, so a timeout or a quit without a result exits as a failure. elapsed and
// message keep the last delivery's time and argument length until mem_peak prints them.
struct Bench {
  std::chrono::steady_clock::time_point started;
  std::string folder;
  std::string mode;
  std::string transport;
  std::string big;
  std::string parked;
  WebKitWebView* view = nullptr;
  int code = 1;
  double t0 = 0;
  double elapsed = 0;
  std::size_t message = 0;
};

// Wall-clock milliseconds since the epoch, the scale on which on_text subtracts the page's t0; a
// steady clock would have an unrelated origin.
double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Fire and forget: no callback is passed, so the script's result and any error are dropped.
void run_script(Bench* b, const std::string& script) {
  webkit_web_view_evaluate_javascript(b->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// id is spliced in as text, so it must be the numeric id taken from the message.
void reply_null(Bench* b, const std::string& id) { run_script(b, "window.bare.reply(" + id + ",null);"); }

// One message: "<id>\n<command>\n<arguments>".
void on_text(Bench* b, std::string text) {
  // Split at the first two newlines: for "7\nt0\n{...}", first is 1 and second is 4, so id is "7",
  // cmd is substr(2, 2) == "t0", and the arguments start at index 5.
  const std::size_t first = text.find('\n');
  const std::size_t second = text.find('\n', first + 1);
  const std::string id = text.substr(0, first);
  const std::string cmd = text.substr(first + 1, second - first - 1);
  // The three delivery commands stop the clock as soon as the text is in native memory and skip
  // JSON parsing entirely.
  if (cmd == "client_generate_image" || cmd == "write_bytes" || cmd == "take_text") {
    // Delivered: the text is here. No JSON work is counted for the reference.
    b->elapsed = epoch_ms() - b->t0;
    // Length of the argument text alone, without the id and command lines.
    b->message = text.size() - second - 1;
    return reply_null(b, id);
  }
  const auto args = nlohmann::json::parse(text.begin() + static_cast<std::ptrdiff_t>(second) + 1, text.end());
  // "result" ends the run: a negative value exits with 1, while a missing value reads as 0.0 and
  // exits with 0.
  if (cmd == "result") {
    if (b->mode == "roundtrip" || b->mode == "big") std::cout << args.value("value", 0.0) << "\n";
    b->code = args.value("value", 0.0) < 0 ? 1 : 0;
    gtk_main_quit();
  } else if (cmd == "t0") {
    b->t0 = args.at("t0").get<double>();
    reply_null(b, id);
  } else if (cmd == "mem_reset") {
    reply_null(b, id);
  } else if (cmd == "mem_peak") {
    std::cout << "ms " << b->elapsed << " message " << b->message << std::endl;
    reply_null(b, id);
  } else if (cmd == "big" && b->transport == "call") {
    const std::string body = nlohmann::json(b->big).dump();
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", "id", g_variant_new_int64(std::stoll(id)));
    g_variant_builder_add(&builder, "{sv}", "text", g_variant_new_string(body.c_str()));
    webkit_web_view_call_async_javascript_function(b->view, "window.bare.replyText(id, text);", -1,
                                                   g_variant_builder_end(&builder), nullptr, nullptr, nullptr,
                                                   nullptr, nullptr);
  } else if (cmd == "big" && b->transport == "fetch") {
    // "fetch" parks the answer so that the page's fetch of __answer carries it back as a response
    // body.
    b->parked = nlohmann::json(b->big).dump();
    run_script(b, "window.bare.fetchAnswer(" + id + ");");
  } else {
    // The remaining case is the "script" transport: the answer becomes a literal inside the
    // evaluated script. Commands other than "big" get their own arguments echoed back.
    const std::string body = cmd == "big" ? nlohmann::json(b->big).dump() : args.dump();
    run_script(b, "window.bare.reply(" + id + "," + body + ");");
  }
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  // jsc_value_to_string returns a newly allocated copy, which is copied again into message and
  // then freed.
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  std::string message(text);
  g_free(text);
  on_text(static_cast<Bench*>(data), std::move(message));
}

void answer(WebKitURISchemeRequest* request, int status, const std::string& type, std::string body) {
  // The body moves to the heap and is deleted by the GBytes free function, so the response streams
  // from the string without copying it.
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The page and its script from the dist folder, the parked answer, and posted message bodies.
void on_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* b = static_cast<Bench*>(data);
  const std::string path = webkit_uri_scheme_request_get_path(request);
  if (path == "/__post") {
    // WebKit gives no length: read to the end, growing the text as a plain program would.
    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
    std::string text;
    gsize got = 0;
    for (;;) {
      // Grows only when full: the first pass gives 1 MiB and each later pass doubles, to 2 MiB,
      // then 4 MiB. Reading stops on an error or on a zero-byte read, and the text is then cut
      // back to the bytes actually received.
      if (got == text.size()) text.resize(std::max<std::size_t>(text.size() * 2, 1 << 20));
      gsize read = 0;
      if (!g_input_stream_read_all(body, text.data() + got, text.size() - got, &read, nullptr, nullptr) || read == 0) break;
      got += read;
    }
    g_object_unref(body);
    text.resize(got);
    answer(request, 204, "text/plain", "");
    return on_text(b, std::move(text));
  }
  // The parked text is moved out, so a second fetch of __answer returns an empty body.
  if (path == "/__answer") return answer(request, 200, "application/json", std::move(b->parked));
  // Every other path is read from the dist folder. A missing file gives a 404 with an empty body;
  // anything not ending in .html is served as JavaScript.
  std::ifstream file(b->folder + path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  const bool html = path.ends_with(".html");
  answer(request, file ? 200 : 404, html ? "text/html" : "text/javascript", content.str());
}

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* b = static_cast<Bench*>(data);
  // Only startup mode ends here; it reports milliseconds from the start of main to the finished
  // load.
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
    std::cerr << "usage: webkit_bare_bench <dist folder> <mode> [count] [transport]\n";
    return 2;
  }
  b.folder = argv[1];
  b.mode = argv[2];
  // One count fills n, mib and mb in the page address; it defaults to 1000 and the transport
  // defaults to "script".
  const std::string count = argc > 3 ? argv[3] : "1000";
  b.transport = argc > 4 ? argv[4] : "script";
  b.big = "data:image/png;base64,";
  // The big answer is exactly 16 MiB: the data-URL prefix, padded with 'A' to that size.
  b.big.resize(16u << 20, 'A');

  gtk_init(nullptr, nullptr);
  WebKitWebContext* context = webkit_web_context_get_default();
  // The scheme handler is registered before the view exists, so it already serves the first load
  // of index.html.
  webkit_web_context_register_uri_scheme(context, "bare", on_scheme, &b, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "bare");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* shim = webkit_user_script_new(kShim, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, shim);
  webkit_user_script_unref(shim);
  // The signal is connected before the handler is registered, so no early message is missed.
  g_signal_connect(content, "script-message-received::bare", G_CALLBACK(on_message), &b);
  webkit_user_content_manager_register_script_message_handler(content, "bare");
  b.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  g_signal_connect(b.view, "load-changed", G_CALLBACK(on_load), &b);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(b.view));
  gtk_widget_show_all(window);
  const std::string address = "bare://app/index.html?mode=" + b.mode + "&n=" + count + "&mib=" + count +
                              "&mb=" + count + "&deliver=" + b.transport;
  webkit_web_view_load_uri(b.view, address.c_str());
  // Stops a run that never reports after 300 seconds; code stays 1 unless something already set
  // it.
  g_timeout_add_seconds(
      300,
      [](gpointer) -> gboolean {
        std::cerr << "timed out\n";
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
  return b.code;
}
