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
  if (auto notice = read_page_notice(text.view(), window.key())) return on_notice(window, std::move(*notice));
  auto read = read_invoke_message(std::move(text), window.key());
  const std::optional<SentOrder> order = read ? std::optional(read->order) : read.error().order;
  // Without a place in a page's order it is not from the bridge, and goes unanswered.
  if (order) pages.ready(window.label(), *order, std::move(read));
}

void GtkShell::Impl::on_notice(GtkWindowImpl& window, PageNotice notice) {
  const std::string label = window.label();
  switch (notice.kind) {
    case PageNotice::Kind::Shown: {
      PageBook::Shown shown = pages.shown(label, notice.order.page, notice.order.place);
      drop_what_gone_pages_left();
      for (auto& answer : shown.answers) send_answer(window, shown.page, std::move(answer));
      if (shown.lost_calls) {
        window.run_script("window.calvisk.__lost(" + std::to_string(notice.order.page) + "," +
                          std::to_string(notice.order.place) + ");");
      }
      return;
    }
    case PageNotice::Kind::Hidden:
      pages.hidden(label, notice.order.page);
      return drop_what_gone_pages_left();
    case PageNotice::Kind::Misrouted: {
      // Sent to this window while another of its pages was shown: back to the page it was meant for.
      PageBook::Answer answer{notice.id, notice.ok, std::move(notice.text)};
      if (notice.parked) {
        auto it = parked_answers.find(label + "/" + std::to_string(notice.order.page) + "/" + std::to_string(notice.id));
        if (it == parked_answers.end()) return;
        answer.ok = it->second.ok;
        answer.text = std::move(it->second.text);
        parked_answers.erase(it);
      }
      return pages.misrouted(label, notice.order.page, std::move(answer));
    }
  }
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
  const std::optional<MessagePart> header = part_header ? read_message_part(part_header) : std::nullopt;
  // Without a page and a place there is nothing to give up: the bridge never sends such a part.
  if (!header) return finish_text(request, 400, "Bad Request", "no message part");
  const std::string label = window.label();
  if (pages.gone(label, header->order.page)) return finish_text(request, 410, "Gone", "the page went away");
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  if (!body) {
    posted_parts.erase(label + "/" + std::to_string(header->order.page) + "/" + std::to_string(header->order.place));
    pages.give_up(label, header->order);
    return finish_text(request, 400, "Bad Request", "no message body");
  }
  auto part = std::make_unique<PostedPart>(request, body);
  part->shell = weak_from_this();
  part->label = label;
  part->key = window.key();
  part->order = header->order;
  part->message = label + "/" + std::to_string(header->order.page) + "/" + std::to_string(header->order.place);
  part->index = header->index;
  part->last = header->last;
  part->max_bytes = options.max_message_bytes;
  const std::uint64_t index = header->index;

  if (index == 0) {
    // A new message; one of the same name left over from before is dropped.
    posted_parts.erase(part->message);
    PostedParts& gathered = posted_parts[part->message];
    gathered.label = label;
    gathered.page = header->order.page;
    gathered.generation = ++message_generation;
    // The page says how long its text is (in UTF-16 units): the size in UTF-8 when it is ASCII, as large
    // texts (base64, numbers) are. One byte more, so that the end is seen without growing the block.
    const char* hint = soup_message_headers_get_one(headers, std::string(kSizeHintHeader).c_str());
    const std::size_t expected = hint ? std::strtoull(hint, nullptr, 10) : 0;
    if (!gathered.text.reserve(std::min(options.max_message_bytes, expected) + 1)) {
      posted_parts.erase(part->message);
      pages.give_up(part->label, part->order);
      return part->finish(413, "no memory for the message");
    }
  }
  auto gathered = posted_parts.find(part->message);
  // The page keeps a few parts in flight, in order: anything else is not from the bridge.
  if (gathered == posted_parts.end() || index < gathered->second.next_part ||
      index > gathered->second.next_part + kPartsInFlight || gathered->second.waiting.contains(index)) {
    if (gathered != posted_parts.end()) posted_parts.erase(gathered);
    pages.give_up(part->label, part->order);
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
    pages.give_up(part.label, part.order);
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
        auto read = std::make_shared<PageBook::Message>(read_invoke_message(std::move(*text), key));
        // The head inside must name the place its parts came under; a message that does not is
        // refused there, so that the place is given up either way.
        const std::optional<SentOrder> head = *read ? std::optional((*read)->order) : read->error().order;
        if (head != order) {
          const std::optional<std::uint64_t> id = *read ? std::optional((*read)->id) : read->error().id;
          *read = std::unexpected(InvokeMessageRefusal{id, order, "the message does not match its parts"});
        }
        post_to_main([shell, label, order, read] {
          if (auto impl = shell.lock()) impl->pages.ready(label, order, std::move(*read));
        });
      })
      .detach();
}

void GtkShell::Impl::take_message(const std::shared_ptr<PageLife>& page,
                                  std::expected<InvokeMessage, InvokeMessageRefusal> read) {
  GtkWindowImpl* window = find(page->window());
  if (!window) return;  // the page is gone, and with it whoever waited for an answer
  if (!read) {
    // Refused calls that the bridge made are answered; messages from elsewhere are not.
    if (read.error().id) reply_for(page, *read.error().id).reject(std::move(read.error().reason));
    return;
  }
  Invocation call{std::move(read->command), std::move(read->payload), page->window(), reply_for(page, read->id), page};
  if (call.command.starts_with(kShellPrefix)) {
    handle_builtin(*window, call);
  } else if (handler) {
    handler(std::move(call));
  } else {
    call.reply.reject(command_not_found_text(call.command));
  }
}

InvokeReply GtkShell::Impl::reply_for(std::shared_ptr<PageLife> page, std::uint64_t id) {
  std::weak_ptr<Impl> weak = weak_from_this();
  return InvokeReply([weak, page = std::move(page), id](InvokeReply::Answer result) {
    // The JSON text is made where the answer is given: for an async command, on its worker thread.
    const bool ok = result.has_value();
    std::string made = ok ? answer_json_text(*result) : answer_json_text(nlohmann::ordered_json(std::move(result.error())));
    // Given on the main thread (a synchronous command, the shell's own), the answer goes to the page at
    // once: a turn of the main loop in between would only lengthen every round trip.
    if (g_main_context_is_owner(g_main_context_default())) {
      if (auto shell = weak.lock()) shell->deliver(page, PageBook::Answer{id, ok, std::move(made)});
      return;
    }
    auto text = std::make_shared<std::string>(std::move(made));
    post_to_main([weak, page, id, ok, text] {
      if (auto shell = weak.lock()) shell->deliver(page, PageBook::Answer{id, ok, std::move(*text)});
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

void GtkShell::Impl::deliver(const std::shared_ptr<PageLife>& page, PageBook::Answer answer) {
  if (pages.route(*page, answer) != PageBook::Route::Deliver) return;
  if (GtkWindowImpl* window = find(page->window())) send_answer(*window, page, std::move(answer));
}

void GtkShell::Impl::send_answer(GtkWindowImpl& window, const std::shared_ptr<PageLife>& page,
                                 PageBook::Answer answer) {
  // The page's number goes along: should another page of the window be shown by the time the script
  // runs, that page hands the answer back instead of taking it.
  const std::string call = std::to_string(page->number()) + "," + std::to_string(answer.id) + "," +
                           (answer.ok ? "true" : "false");
  std::string& text = answer.text;

  // Every answer reaches the page as JSON text for JSON.parse, never as script source: so a "__proto__"
  // key stays a key and no nesting depth trips the script parser.
  const AnswerTransport transport =
      text.size() < options.large_answer_bytes ? AnswerTransport::Script : options.large_answers;
  switch (transport) {
    case AnswerTransport::Script: {
      window.run_script("window.calvisk.__settleText(" + call + "," + js_string_literal(text) + ");");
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
      window.call_function("window.calvisk.__settleText(" + call + ",text);", g_variant_builder_end(&builder));
      break;
    }
    case AnswerTransport::Fetch: {
      parked_answers[window.label() + "/" + std::to_string(page->number()) + "/" + std::to_string(answer.id)] =
          ParkedAnswer{page, answer.ok, std::move(text)};
      window.run_script("window.calvisk.__fetch(" + call + ");");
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

void GtkShell::Impl::drop_what_gone_pages_left() {
  for (auto it = parked_answers.begin(); it != parked_answers.end();) {
    it = it->second.page->gone() ? parked_answers.erase(it) : std::next(it);
  }
  for (auto it = posted_parts.begin(); it != posted_parts.end();) {
    it = pages.gone(it->second.label, it->second.page) ? posted_parts.erase(it) : std::next(it);
  }
}

void GtkShell::Impl::forget_window(std::string_view label) {
  pages.forget(label);
  drop_parked_answers(label);
  const std::string prefix = std::string(label) + "/";
  for (auto it = posted_parts.lower_bound(prefix); it != posted_parts.end() && it->first.starts_with(prefix);) {
    it = posted_parts.erase(it);
  }
}

}  // namespace calvisk::gtk
