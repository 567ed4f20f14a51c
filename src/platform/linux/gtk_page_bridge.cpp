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

constexpr std::size_t kReadPiece = std::size_t{8} << 20;

void read_piece(std::unique_ptr<PostedPart> part);

void on_piece(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PostedPart> part(static_cast<PostedPart*>(data));
  GError* error = nullptr;
  const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
  if (n > 0) {
    part->text.commit(static_cast<std::size_t>(n));
    return read_piece(std::move(part));
  }
  auto shell = part->shell.lock();
  if (n < 0) {
    part->finish(400, "message body: " + take_gerror(error));
    if (shell) shell->drop_message(*part);
    return;
  }
  // The part is here: the page learns that much now, and WebKit lets go of its copies of the body. The
  // call itself is answered by its id.
  part->finish(204, "");
  if (shell) shell->part_read(std::move(part));
}

void read_piece(std::unique_ptr<PostedPart> part) {
  TextBuffer& text = part->text;
  if (text.room_size() == 0) {
    // Longer than the page said (text beyond ASCII): grow, in place where the block allows, up to one
    // byte past the limit so that a message just too long is seen as such.
    const std::size_t size = text.size();
    const std::size_t limit = part->max_bytes + 1;
    if (size >= limit || !text.reserve(std::min(limit, std::max<std::size_t>(size + size / 2, 1 << 20)))) {
      part->finish(413, "the message is larger than the shell takes");
      if (auto shell = part->shell.lock()) shell->drop_message(*part);
      return;
    }
  }
  const std::size_t room = std::min(kReadPiece, text.room_size());
  char* into = text.room();
  GInputStream* body = part->body;
  g_input_stream_read_async(body, into, room, G_PRIORITY_DEFAULT, nullptr, on_piece, part.release());
}

}  // namespace

PostedPart::~PostedPart() {
  // A part dropped unread (its page went away) still gets an answer, so that nothing waits on it.
  if (!finished) finish(410, "the page went away");
  if (body) g_object_unref(body);
  g_object_unref(request);
}

void PostedPart::finish(int status, std::string text) {
  if (finished) return;
  finished = true;
  if (body) {
    g_object_unref(body);
    body = nullptr;
  }
  switch (status) {
    case 204:
      return finish_bytes(request, 204, "No Content", "text/plain; charset=utf-8", g_bytes_new(nullptr, 0));
    case 410:
      return finish_text(request, 410, "Gone", std::move(text));
    case 413:
      return finish_text(request, 413, "Content Too Large", std::move(text));
    default:
      return finish_text(request, status, "Bad Request", std::move(text));
  }
}

void GtkShell::Impl::on_message(GtkWindowImpl& window, TextBuffer text) {
  auto read = read_invoke_message(std::move(text), window.key());
  const std::optional<SentOrder> order = read ? std::optional(read->order) : read.error().order;
  // Without a place in a page's order it is not from the bridge, and goes unanswered.
  if (order) call_order.ready(window.label(), *order, std::move(read));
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
  // "<page> <place> <part> <last>": a large message comes in parts, so that WebKit's own copies of a
  // body stay the size of a part while the whole message is gathered here once. Its page and place in
  // that page's order name it.
  const char* part_header = soup_message_headers_get_one(headers, std::string(kPartHeader).c_str());
  unsigned long long page = 0;
  unsigned long long place = 0;
  unsigned long long index = 0;
  int last = 1;
  if (!part_header || std::sscanf(part_header, "%llu %llu %llu %d", &page, &place, &index, &last) != 4 ||
      place == 0) {
    return finish_text(request, 400, "Bad Request", "no message part");
  }
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  if (!body) return finish_text(request, 400, "Bad Request", "no message body");
  auto part = std::make_unique<PostedPart>(request, body);
  part->shell = weak_from_this();
  part->label = window.label();
  part->key = window.key();
  part->order = SentOrder{page, place};
  part->message = window.label() + "/" + std::to_string(page) + "/" + std::to_string(place);
  part->index = index;
  part->last = last != 0;
  part->max_bytes = options.max_message_bytes;

  if (index == 0) {
    // A new message; one of the same name left over from before is dropped.
    posted_parts.erase(part->message);
    PostedParts& gathered = posted_parts[part->message];
    gathered.generation = ++message_generation;
    // The page says how long its text is (in UTF-16 units): the size in UTF-8 when it is ASCII, as large
    // texts (base64, numbers) are. One byte more, so that the end is seen without growing the block.
    const char* hint = soup_message_headers_get_one(headers, std::string(kSizeHintHeader).c_str());
    const std::size_t expected = hint ? std::strtoull(hint, nullptr, 10) : 0;
    if (!gathered.text.reserve(std::min(options.max_message_bytes, expected) + 1)) {
      posted_parts.erase(part->message);
      call_order.give_up(part->label, part->order);
      return part->finish(413, "no memory for the message");
    }
  }
  auto gathered = posted_parts.find(part->message);
  // The page keeps a few parts in flight, in order: anything else is not from the bridge.
  if (gathered == posted_parts.end() || index < gathered->second.next_part ||
      index > gathered->second.next_part + kPartsInFlight || gathered->second.waiting.contains(index)) {
    if (gathered != posted_parts.end()) posted_parts.erase(gathered);
    call_order.give_up(part->label, part->order);
    return part->finish(400, "message part out of order");
  }
  part->generation = gathered->second.generation;
  const std::string message = part->message;
  gathered->second.waiting.emplace(index, std::move(part));
  read_next_part(message);
}

void GtkShell::Impl::drop_message(const PostedPart& part) {
  auto gathered = posted_parts.find(part.message);
  if (gathered != posted_parts.end() && gathered->second.generation == part.generation) {
    posted_parts.erase(gathered);
    call_order.give_up(part.label, part.order);
  }
}

void GtkShell::Impl::read_next_part(const std::string& message) {
  auto gathered = posted_parts.find(message);
  if (gathered == posted_parts.end() || gathered->second.reading) return;
  auto next = gathered->second.waiting.find(gathered->second.next_part);
  if (next == gathered->second.waiting.end()) return;
  std::unique_ptr<PostedPart> part = std::move(next->second);
  gathered->second.waiting.erase(next);
  // The text travels with the part being read, so that dropping the message meanwhile frees nothing
  // that a read still writes into.
  part->text = std::move(gathered->second.text);
  gathered->second.reading = true;
  read_piece(std::move(part));
}

void GtkShell::Impl::part_read(std::unique_ptr<PostedPart> part) {
  auto gathered = posted_parts.find(part->message);
  // The page went away meanwhile, or the message was given up.
  if (gathered == posted_parts.end() || gathered->second.generation != part->generation) return;
  if (!part->last) {
    gathered->second.text = std::move(part->text);
    gathered->second.reading = false;
    ++gathered->second.next_part;
    return read_next_part(part->message);
  }
  posted_parts.erase(gathered);
  // Checking the text of a large message takes a while: not on the main loop. Its parts gave it its
  // place, which the messages its page sent after it keep waiting behind.
  Runtime::instance()
      .spawn_blocking([shell = part->shell, label = part->label, key = part->key, order = part->order,
                       text = std::make_shared<TextBuffer>(std::move(part->text))]() mutable {
        auto read = std::make_shared<PageCallOrder::Message>(read_invoke_message(std::move(*text), key));
        post_to_main([shell, label, order, read] {
          if (auto impl = shell.lock()) impl->call_order.ready(label, order, std::move(*read));
        });
      })
      .detach();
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
    std::string made = ok ? answer_json_text(*result) : answer_json_text(nlohmann::ordered_json(std::move(result.error())));
    // Given on the main thread (a synchronous command, the shell's own), the answer goes to the page at
    // once: a turn of the main loop in between would only lengthen every round trip.
    if (g_main_context_is_owner(g_main_context_default())) {
      if (auto shell = weak.lock()) shell->deliver(label, id, ok, std::move(made));
      return;
    }
    auto text = std::make_shared<std::string>(std::move(made));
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
  call_order.forget(label);
  const std::string prefix = std::string(label) + "/";
  for (auto it = posted_parts.lower_bound(prefix); it != posted_parts.end() && it->first.starts_with(prefix);) {
    it = posted_parts.erase(it);
  }
}

}  // namespace calvisk::gtk
