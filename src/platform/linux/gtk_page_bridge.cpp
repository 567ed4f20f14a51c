// The page bridge's native half: messages from the top frame of a bundle page (posted to the message
// handler, or for large ones posted to the bundle scheme as a request body), the shell's own commands,
// and the answers on their way back.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/linux/gtk_shell_impl.hpp"

namespace calvisk::gtk {

namespace {

// A part of a large message: the scheme request it came in, and its body.
class SchemePart final : public PartBody {
 public:
  // Takes over `body` (the request hands out a reference of its own).
  SchemePart(WebKitURISchemeRequest* request, GInputStream* body) : request_(request), body_(body) {
    g_object_ref(request_);
  }
  SchemePart(const SchemePart&) = delete;
  SchemePart& operator=(const SchemePart&) = delete;
  ~SchemePart() override {
    // A part dropped unanswered (its page went away, or the shell) still gets an answer, so that nothing
    // waits on it.
    answer(410, "the page went away");
    g_object_unref(request_);
  }

  void read(char* into, std::size_t size, Done done) override {
    if (!body_) {
      // An empty body: WebKit gives none.
      post_to_main([done = std::move(done)] { done(std::size_t{0}); });
      return;
    }
    // The stream stays referenced by the read itself, so the part may be answered meanwhile.
    g_input_stream_read_async(body_, into, size, G_PRIORITY_DEFAULT, nullptr, on_read, new Done(std::move(done)));
  }

  void answer(int status, std::string text) override {
    if (answered_) return;
    answered_ = true;
    if (body_) g_object_unref(std::exchange(body_, nullptr));
    switch (status) {
      case 204:
        return finish_bytes(request_, 204, "No Content", "text/plain; charset=utf-8", g_bytes_new(nullptr, 0));
      case 408:
        return finish_text(request_, 408, "Request Timeout", std::move(text));
      case 410:
        return finish_text(request_, 410, "Gone", std::move(text));
      case 413:
        return finish_text(request_, 413, "Content Too Large", std::move(text));
      case 429:
        return finish_text(request_, 429, "Too Many Requests", std::move(text));
      default:
        return finish_text(request_, status, "Bad Request", std::move(text));
    }
  }

 private:
  static void on_read(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Done> done(static_cast<Done*>(data));
    GError* error = nullptr;
    const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
    if (n < 0) return (*done)(std::unexpected(take_gerror(error)));
    (*done)(static_cast<std::size_t>(n));
  }

  WebKitURISchemeRequest* request_;
  GInputStream* body_;
  bool answered_ = false;
};

std::optional<std::string_view> header_of(SoupMessageHeaders* headers, std::string_view name) {
  const char* value = headers ? soup_message_headers_get_one(headers, std::string(name).c_str()) : nullptr;
  return value ? std::optional<std::string_view>(value) : std::nullopt;
}

}  // namespace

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
      // Only an answer the shell sent comes back: a parked one is still here, and any other carries the seal
      // the book gave it.
      if (notice.parked) {
        auto it = parked_answers.find(label + "/" + std::to_string(notice.order.page) + "/" + std::to_string(notice.id));
        if (it == parked_answers.end()) return;
        PageBook::Answer answer{notice.id, it->second.ok, std::move(it->second.text)};
        parked_answers.erase(it);
        return pages.take_back(label, notice.order.page, std::move(answer));
      }
      return pages.misrouted(label, notice.order.page, PageBook::Answer{notice.id, notice.ok, std::move(notice.text)},
                             notice.seal);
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
  const std::optional<std::string_view> key = header_of(headers, kKeyHeader);
  if (!key || window.key() != *key || !window.on_bundle_page()) {
    return finish_text(request, 403, "Forbidden", "not from the page bridge");
  }
  // A large message comes in parts, so that WebKit's own copies of a body stay the size of a part while
  // the whole message is gathered once.
  posted.take(window.label(), window.key(), header_of(headers, kPartHeader), header_of(headers, kSizeHintHeader),
              std::make_unique<SchemePart>(request, webkit_uri_scheme_request_get_http_body(request)));
  watch_unfinished_messages();
}

void GtkShell::Impl::watch_unfinished_messages() {
  if (expiry_timer != 0 || posted.unfinished() == 0) return;
  // A few looks per idle limit, so that a message is dropped soon after it stopped.
  const auto every = std::max<std::chrono::milliseconds>(options.message_idle_limit / 4, std::chrono::milliseconds(10));
  expiry_timer = g_timeout_add(
      static_cast<guint>(every.count()),
      [](gpointer data) -> gboolean {
        auto* shell = static_cast<GtkShell::Impl*>(data);
        shell->posted.expire();
        if (shell->posted.unfinished() != 0) return G_SOURCE_CONTINUE;
        shell->expiry_timer = 0;
        return G_SOURCE_REMOVE;
      },
      this);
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
  // The seal goes along too: with it, a page the answer reached instead can hand it back to be kept (a
  // fetched answer waits here instead).
  const auto sealed = [&] { return ",\"" + pages.seal(page->window(), page->number(), answer) + "\""; };
  std::string& text = answer.text;

  // Every answer reaches the page as JSON text for JSON.parse, never as script source: so a "__proto__"
  // key stays a key and no nesting depth trips the script parser.
  const AnswerTransport transport =
      text.size() < options.large_answer_bytes ? AnswerTransport::Script : options.large_answers;
  switch (transport) {
    case AnswerTransport::Script: {
      window.run_script("window.calvisk.__settleText(" + call + "," + js_string_literal(text) + sealed() + ");");
      break;
    }
    case AnswerTransport::FunctionCall: {
      // The text travels as a string argument: no escaping, and no copy on this side.
      const std::string seal = sealed();
      GBytes* bytes = bytes_owning(std::move(text), true);
      GVariant* value = g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes, TRUE);
      g_bytes_unref(bytes);
      GVariantBuilder builder;
      g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&builder, "{sv}", "text", value);
      window.call_function("window.calvisk.__settleText(" + call + ",text" + seal + ");",
                           g_variant_builder_end(&builder));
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
  posted.drop_gone();
}

void GtkShell::Impl::forget_window(std::string_view label, bool closed) {
  if (closed) {
    pages.close(label);
  } else {
    pages.forget(label);
  }
  drop_parked_answers(label);
  posted.drop_gone();
}

}  // namespace calvisk::gtk
