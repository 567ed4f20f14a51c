// The two schemes: "calvisk" serves the asset bundle from memory (and carries the bridge's large messages
// and parked answers), "asset" serves local files of the asset scope, opened off the main thread.
#include <utility>

#include "core/runtime.hpp"
#include "platform/linux/gtk_mime.hpp"
#include "platform/linux/gtk_shell_impl.hpp"

namespace calvisk::gtk {

namespace {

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

// ---- a stream over an opened asset file ----------------------------------------------------------------
// Not pollable on purpose: GIO then reads it on its worker threads, so a slow disk never holds up the
// main loop while WebKit pulls the body.

struct CalviskAssetStream {
  GInputStream parent;
  AssetFile* file;
};

struct CalviskAssetStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(CalviskAssetStream, calvisk_asset_stream, G_TYPE_INPUT_STREAM)

gssize asset_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
  auto* self = reinterpret_cast<CalviskAssetStream*>(stream);
  if (!self->file) return 0;
  auto n = self->file->read(std::span(static_cast<std::uint8_t*>(buffer), count));
  if (!n) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, n.error().c_str());
    return -1;
  }
  return static_cast<gssize>(*n);
}

gboolean asset_stream_close(GInputStream* stream, GCancellable*, GError**) {
  auto* self = reinterpret_cast<CalviskAssetStream*>(stream);
  delete self->file;
  self->file = nullptr;
  return TRUE;
}

void asset_stream_finalize(GObject* object) {
  auto* self = reinterpret_cast<CalviskAssetStream*>(object);
  delete self->file;
  self->file = nullptr;
  G_OBJECT_CLASS(calvisk_asset_stream_parent_class)->finalize(object);
}

void calvisk_asset_stream_class_init(CalviskAssetStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = asset_stream_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = asset_stream_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = asset_stream_close;
}

void calvisk_asset_stream_init(CalviskAssetStream* self) { self->file = nullptr; }

GInputStream* asset_stream_new(std::unique_ptr<AssetFile> file) {
  auto* stream = static_cast<CalviskAssetStream*>(g_object_new(calvisk_asset_stream_get_type(), nullptr));
  stream->file = file.release();
  return G_INPUT_STREAM(stream);
}

// The schemes are registered once per process but served by whichever shell is live; a request that
// arrives after the shell has gone is still answered, so that the page never waits on it.
template <void (GtkShell::Impl::*Serve)(WebKitURISchemeRequest*)>
void serve_scheme(WebKitURISchemeRequest* request, gpointer) {
  if (GtkShell::Impl* shell = current_shell()) {
    (shell->*Serve)(request);
  } else {
    finish_text(request, 503, "Service Unavailable", "shell gone");
  }
}

}  // namespace

GBytes* bytes_owning(std::string&& data, bool with_nul) {
  auto* owned = new std::string(std::move(data));
  return g_bytes_new_with_free_func(owned->data(), owned->size() + (with_nul ? 1 : 0),
                                    [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
}

void finish(WebKitURISchemeRequest* request, int status, const char* reason, const std::string& content_type,
            GInputStream* body, gint64 length) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, length);
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // The bundle's pages may read local files by fetch as well as show them; no other origin may (an
  // opaque sandboxed frame included). Bundle responses are same-origin for the pages and need nothing.
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (uri && std::string_view(uri).starts_with(kAssetOrigin)) {
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", kBundleOriginName);
  }
  // The headers given here replace the response's own, the content type included.
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(body);
}

void finish_bytes(WebKitURISchemeRequest* request, int status, const char* reason, const std::string& content_type,
                  GBytes* bytes) {
  const gint64 length = static_cast<gint64>(g_bytes_get_size(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  finish(request, status, reason, content_type, stream, length);
}

void finish_text(WebKitURISchemeRequest* request, int status, const char* reason, std::string text) {
  finish_bytes(request, status, reason, "text/plain; charset=utf-8", bytes_owning(std::move(text)));
}

void register_schemes() {
  static bool registered = false;
  if (registered) return;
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

void GtkShell::Impl::serve_bundle(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto path = decoded_path(uri ? uri : "", kBundleOrigin);
  if (!path) return finish_text(request, 400, "Bad Request", "bad address");
  if (path->empty()) *path = "index.html";

  if (*path == kInvokePath) {
    GtkWindowImpl* window = find(webkit_uri_scheme_request_get_web_view(request));
    if (!window) return finish_text(request, 403, "Forbidden", "not from a window of the shell");
    return receive_posted_message(request, *window);
  }

  if (path->starts_with(kAnswerPath)) {
    GtkWindowImpl* window = find(webkit_uri_scheme_request_get_web_view(request));
    auto it = window ? parked_answers.find(window->label() + "/" + path->substr(kAnswerPath.size()))
                     : parked_answers.end();
    if (it == parked_answers.end()) return finish_text(request, 404, "Not Found", "no such answer");
    std::string body = std::move(it->second.text);
    parked_answers.erase(it);
    return finish_bytes(request, 200, "OK", "application/json", bytes_owning(std::move(body)));
  }

  const PackedFile* file = bundle.find(*path);
  if (!file) return finish_text(request, 404, "Not Found", "not in the bundle: " + *path);
  auto data = bundle.read(*file);
  if (!data) return finish_text(request, 500, "Internal Server Error", data.error());
  auto* owned = new std::vector<std::uint8_t>(std::move(*data));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, owned);
  finish_bytes(request, 200, "OK", std::string(file->content_type), bytes);
}

void GtkShell::Impl::serve_asset(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto path = decoded_path(uri ? uri : "", kAssetOrigin);
  if (!path) return finish_text(request, 400, "Bad Request", "bad asset address");
  // Opening may wait on a slow disk: a worker opens, the main loop answers.
  g_object_ref(request);
  Runtime::instance().spawn_blocking_then(
      [service = assets, request, path = std::move(*path)] {
        auto opened = std::make_shared<std::expected<std::unique_ptr<AssetFile>, AssetRefusal>>(
            service->resolver.open(path));
        const std::string type(content_type_for(path));
        post_to_main([request, opened, type] {
          if (*opened) {
            const auto size = static_cast<gint64>((**opened)->size());
            finish(request, 200, "OK", type, asset_stream_new(std::move(**opened)), size);
          } else {
            switch (opened->error()) {
              case AssetRefusal::BadAddress:
                finish_text(request, 400, "Bad Request", "bad asset address");
                break;
              case AssetRefusal::OutsideScope:
                finish_text(request, 403, "Forbidden", "outside the asset scope");
                break;
              case AssetRefusal::NotFound:
                finish_text(request, 404, "Not Found", "no such file");
                break;
            }
          }
          g_object_unref(request);
        });
      },
      // A file that could not be looked at (no thread to do it, or the look failed) is answered too.
      [request](std::expected<void, std::string> looked) {
        if (looked) return;
        post_to_main([request] {
          finish_text(request, 503, "Service Unavailable", "the client is busy");
          g_object_unref(request);
        });
      });
}

}  // namespace calvisk::gtk
