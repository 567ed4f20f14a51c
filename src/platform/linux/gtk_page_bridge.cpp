// The page bridge's native half: messages from the top frame of a bundle page (posted to the message
// handler, or for large ones posted to the bundle scheme as a request body), the shell's own commands,
// and the answers on their way back.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/runtime.hpp"
#include "platform/linux/gtk_shell_impl.hpp"

namespace calvisk::gtk {

namespace {

// Nothing the pages legitimately send comes near this; a script string cannot be much longer anyway.
constexpr std::size_t kMaxPostedMessageBytes = std::size_t{2} << 30;
constexpr std::size_t kReadPiece = std::size_t{8} << 20;

// One part of a message posted in parts (in order, each after the last was taken), read piece by piece
// on the main loop, which never waits for it.
struct PostedMessage {
  PostedMessage(WebKitURISchemeRequest* r, GInputStream* b) : request(r), body(b) { g_object_ref(request); }
  ~PostedMessage() {
    if (body) g_object_unref(body);
    g_object_unref(request);
  }
  WebKitURISchemeRequest* request;
  GInputStream* body;
  TextBuffer text;  // the message so far
  std::weak_ptr<GtkShell::Impl> shell;
  std::string label;
  std::string key;
  std::string message;  // "<label>/<serial>"
  std::uint64_t part = 0;
  bool last = true;
};

void read_piece(std::unique_ptr<PostedMessage> job);

void on_piece(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PostedMessage> job(static_cast<PostedMessage*>(data));
  GError* error = nullptr;
  const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
  if (n < 0) return finish_text(job->request, 400, "Bad Request", "message body: " + take_gerror(error));
  if (n > 0) {
    job->text.commit(static_cast<std::size_t>(n));
    return read_piece(std::move(job));
  }
  // The part is here: the page learns that much now, and WebKit lets go of its copies of the body. The
  // call itself is answered by its id.
  g_object_unref(job->body);
  job->body = nullptr;
  finish_bytes(job->request, 204, "No Content", "text/plain; charset=utf-8", g_bytes_new(nullptr, 0));
  if (!job->last) {
    if (auto shell = job->shell.lock()) shell->posted_parts[job->message] = {std::move(job->text), job->part + 1};
    return;
  }
  // Checking the text of a large message takes a while: not on the main loop.
  Runtime::instance()
      .spawn_blocking([shell = job->shell, label = job->label, key = job->key,
                       text = std::make_shared<TextBuffer>(std::move(job->text))]() mutable {
        auto read = std::make_shared<std::expected<InvokeMessage, InvokeMessageRefusal>>(
            read_invoke_message(std::move(*text), key));
        post_to_main([shell, label, read] {
          if (auto impl = shell.lock()) impl->take_message(label, std::move(*read));
        });
      })
      .detach();
}

void read_piece(std::unique_ptr<PostedMessage> job) {
  if (job->text.room_size() == 0) {
    // Longer than the page said (text beyond ASCII): grow, in place where the block allows.
    const std::size_t size = job->text.size();
    if (size >= kMaxPostedMessageBytes ||
        !job->text.reserve(std::min(kMaxPostedMessageBytes, std::max<std::size_t>(size + size / 2, 1 << 20)))) {
      return finish_text(job->request, 413, "Content Too Large", "the message is larger than the shell takes");
    }
  }
  const std::size_t room = std::min(kReadPiece, job->text.room_size());
  char* into = job->text.room();
  GInputStream* body = job->body;
  g_input_stream_read_async(body, into, room, G_PRIORITY_DEFAULT, nullptr, on_piece, job.release());
}

}  // namespace

void GtkShell::Impl::on_message(GtkWindowImpl& window, TextBuffer text) {
  take_message(window.label(), read_invoke_message(std::move(text), window.key()));
}

void GtkShell::Impl::receive_posted_message(WebKitURISchemeRequest* request, GtkWindowImpl& window) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (!method || std::string_view(method) != "POST") {
    return finish_text(request, 405, "Method Not Allowed", "messages are posted");
  }
  // The key gates the body: a frame without it is turned away before anything is read.
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* key = headers ? soup_message_headers_get_one(headers, std::string(kKeyHeader).c_str()) : nullptr;
  if (!key || window.key() != key || !window.on_bundle_page()) {
    return finish_text(request, 403, "Forbidden", "not from the page bridge");
  }
  // "<serial> <part> <last>": a large message comes in parts, so that WebKit's own copies of a body
  // stay the size of a part while the whole message is gathered here once.
  const char* part = soup_message_headers_get_one(headers, std::string(kPartHeader).c_str());
  unsigned long long serial = 0;
  unsigned long long index = 0;
  int last = 1;
  if (!part || std::sscanf(part, "%llu %llu %d", &serial, &index, &last) != 3) {
    return finish_text(request, 400, "Bad Request", "no message part");
  }
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  if (!body) return finish_text(request, 400, "Bad Request", "no message body");
  auto job = std::make_unique<PostedMessage>(request, body);
  job->shell = weak_from_this();
  job->label = window.label();
  job->key = window.key();
  job->message = window.label() + "/" + std::to_string(serial);
  job->part = index;
  job->last = last != 0;
  if (index == 0) {
    // The page says how long its text is (in UTF-16 units): the size in UTF-8 when it is ASCII, as large
    // texts (base64, numbers) are. One byte more, so that the end is seen without growing the block.
    const char* hint = soup_message_headers_get_one(headers, std::string(kSizeHintHeader).c_str());
    const std::size_t expected = hint ? std::strtoull(hint, nullptr, 10) : 0;
    if (!job->text.reserve(std::min(kMaxPostedMessageBytes, expected + 1))) {
      return finish_text(request, 413, "Content Too Large", "no memory for the message");
    }
  } else {
    auto gathered = posted_parts.find(job->message);
    if (gathered == posted_parts.end() || gathered->second.next_part != index) {
      if (gathered != posted_parts.end()) posted_parts.erase(gathered);
      return finish_text(request, 400, "Bad Request", "message part out of order");
    }
    job->text = std::move(gathered->second.text);
    posted_parts.erase(gathered);
  }
  read_piece(std::move(job));
}

void GtkShell::Impl::take_message(const std::string& label,
                                  std::expected<InvokeMessage, InvokeMessageRefusal> read) {
  GtkWindowImpl* window = find(label);
  if (!window) return;  // the page is gone, and with it whoever waited for an answer
  if (!read) {
    // Refused calls that the bridge made are answered; messages from elsewhere are not.
    if (read.error().id) reply_for(label, *read.error().id).reject(std::move(read.error().reason));
    return;
  }
  Invocation call{std::move(read->command), std::move(read->payload), label, reply_for(label, read->id)};
  if (call.command.starts_with(kShellPrefix)) {
    handle_builtin(*window, call);
  } else if (handler) {
    handler(std::move(call));
  } else {
    call.reply.reject(command_not_found_text(call.command));
  }
}

InvokeReply GtkShell::Impl::reply_for(const std::string& label, std::uint64_t id) {
  std::weak_ptr<Impl> weak = weak_from_this();
  return InvokeReply([weak, label, id](InvokeReply::Answer result) {
    // The JSON text is made where the answer is given: for an async command, on its worker thread.
    const bool ok = result.has_value();
    auto text = std::make_shared<std::string>(ok ? answer_json_text(*result)
                                                  : answer_json_text(nlohmann::ordered_json(std::move(result.error()))));
    post_to_main([weak, label, id, ok, text] {
      if (auto shell = weak.lock()) shell->deliver(label, id, ok, std::move(*text));
    });
  });
}

void GtkShell::Impl::handle_builtin(GtkWindowImpl& window, const Invocation& call) {
  const nlohmann::json* args = std::get_if<nlohmann::json>(&call.payload);
  if (const auto* text = std::get_if<JsonArgsText>(&call.payload)) args = &text->json();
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

void GtkShell::Impl::deliver(const std::string& label, std::uint64_t id, bool ok, std::string text) {
  GtkWindowImpl* window = find(label);
  if (!window) return;
  const std::string id_text = std::to_string(id);
  const char* ok_text = ok ? "true" : "false";

  // Every answer reaches the page as JSON text for JSON.parse, never as script source: so a "__proto__"
  // key stays a key and no nesting depth trips the script parser.
  const AnswerTransport transport =
      text.size() < options.large_answer_bytes ? AnswerTransport::Script : options.large_answers;
  switch (transport) {
    case AnswerTransport::Script: {
      window->run_script("window.calvisk.__settleText(" + id_text + "," + ok_text + "," + js_string_literal(text) +
                         ");");
      break;
    }
    case AnswerTransport::FunctionCall: {
      // The text travels as a string argument: no escaping, and no copy on this side.
      GBytes* bytes = bytes_owning(std::move(text), true);
      GVariant* value = g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes, TRUE);
      g_bytes_unref(bytes);
      GVariantBuilder builder;
      g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&builder, "{sv}", "text", value);
      window->call_function("window.calvisk.__settleText(" + id_text + "," + ok_text + ",text);",
                            g_variant_builder_end(&builder));
      break;
    }
    case AnswerTransport::Fetch: {
      parked_answers[label + "/" + id_text] = std::move(text);
      window->run_script("window.calvisk.__fetch(" + id_text + "," + ok_text + ");");
      break;
    }
  }
}

void GtkShell::Impl::drop_parked_answers(std::string_view label) {
  const std::string prefix = std::string(label) + "/";
  for (auto it = parked_answers.lower_bound(prefix); it != parked_answers.end() && it->first.starts_with(prefix);) {
    it = parked_answers.erase(it);
  }
}

void GtkShell::Impl::forget_page(std::string_view label) {
  drop_parked_answers(label);
  const std::string prefix = std::string(label) + "/";
  for (auto it = posted_parts.lower_bound(prefix); it != posted_parts.end() && it->first.starts_with(prefix);) {
    it = posted_parts.erase(it);
  }
}

}  // namespace calvisk::gtk
