/*
 * Wraps a GTK shell for client end-to-end tests. It answers a set of "e2e_" commands itself and
 * passes every other command to the client's own invoke handler. Every other Shell call is
 * forwarded unchanged to the wrapped shell. Test settings come from the JSON in
 * CALVISK_E2E_CONFIG, parsed without exceptions, so an unset or malformed value fails each
 * is_object check and the defaults apply. Dialogs and pending-call bounds are process-wide objects
 * built once, on first use, from that config; the message idle limit rereads it on every call.
 */
#include "e2e/client_e2e_shell.hpp"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>

#include "e2e/gtk_choosers.hpp"
#include "platform/fake/fake_dialogs.hpp"
#include "platform/linux/gtk_dialogs.hpp"

namespace calvisk::e2e {

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Parsing with exceptions off turns an empty or invalid variable into a discarded value rather
// than throwing.
nlohmann::json config() { return nlohmann::json::parse(env("CALVISK_E2E_CONFIG"), nullptr, false); }

nlohmann::json dialogs_on_screen() {
  const OnScreen found = on_screen();
  nlohmann::json numbers = nlohmann::json::array();
  for (const auto& [number, widget] : found.choosers) numbers.push_back(number);
  // Only the chooser numbers are reported, not widget pointers, so the reply stays plain JSON
  // alongside the window list and main-loop depth.
  return {{"choosers", numbers}, {"windows", found.windows}, {"depth", g_main_depth()}};
}

// Answers a chooser as its user would; false when it is not on screen.
bool choose(const nlohmann::json& args) {
  GtkWidget* chooser = chooser_on_screen(args.value("chooser", 0));
  if (!chooser) return false;
  const nlohmann::json folder = args.value("folder", nlohmann::json());
  // A folder that is absent, null or not a string passes no path to the chooser.
  answer_chooser(chooser, folder.is_string() ? std::optional(std::filesystem::path(folder.get<std::string>()))
                                             : std::nullopt);
  return true;
}

class ClientE2eShell final : public Shell {
 public:
  explicit ClientE2eShell(std::unique_ptr<gtk::GtkShell> inner) : inner_(std::move(inner)) {}

  void set_invoke_handler(InvokeHandler handler) override {
    // The lambda captures this, so the wrapper must outlive the inner shell's use of the handler.
    // Commands are matched by exact name, and any unmatched command reaches the client's handler
    // untouched.
    inner_->set_invoke_handler([this, handler = std::move(handler)](Invocation call) {
      if (call.command == "e2e_config") {
        call.reply.reply(nlohmann::json::parse(env("CALVISK_E2E_CONFIG"), nullptr, false));
      } else if (call.command == "e2e_report") {
        const auto* args = std::get_if<nlohmann::json>(&call.payload);
        std::cout << "CLIENT-E2E-REPORT " << (args ? args->dump() : "null") << std::endl;
        call.reply.reply(nullptr);
      } else if (call.command == "e2e_dialogs") {
        call.reply.reply(dialogs_on_screen());
      } else if (call.command == "e2e_choose") {
        const auto* args = std::get_if<nlohmann::json>(&call.payload);
        // Replies false when the payload is not a JSON object or the numbered chooser is not on
        // screen, so the caller can retry.
        call.reply.reply(args && args->is_object() && choose(*args));
      } else if (call.command == "e2e_pending") {
        // What the caller's window and the process hold of the bounds on pending calls.
        const PendingCalls& pending = client_e2e_pending_calls();
        // The per-window figures are keyed by the calling window's label; the process figures
        // cover all windows.
        call.reply.reply({{"calls", pending.pending(call.window_label)},
                          {"bytes", pending.pending_bytes(call.window_label)},
                          {"processCalls", pending.process_pending()},
                          {"processBytes", pending.process_bytes()}});
      } else if (call.command == "e2e_snapshot") {
        const std::filesystem::path png = std::filesystem::path(env("CALVISK_E2E_ARTIFACTS")) / "client_e2e.png";
        // The saved snapshot is of the window labelled "main". The reply handle is copied into the
        // callback because saving completes later. An unset artifacts variable leaves a relative
        // path.
        inner_->save_snapshot("main", png, [reply = call.reply](std::expected<void, std::string> saved) {
          if (saved) {
            reply.reply(nullptr);
          } else {
            reply.reject(saved.error());
          }
        });
      } else {
        handler(std::move(call));
      }
    });
  }
  void add_window_listener(WindowListener listener) override { inner_->add_window_listener(std::move(listener)); }
  void add_startup_window(WindowDef def) override { inner_->add_startup_window(std::move(def)); }
  void set_setup_hook(std::function<void(Shell&)> hook) override {
    // The client's setup sees this shell, so that its handle is the one the commands use.
    inner_->set_setup_hook([this, hook = std::move(hook)](Shell&) { hook(*this); });
  }
  std::expected<int, std::string> run() override { return inner_->run(); }
  std::expected<Window*, std::string> create_window(const WindowDef& def) override {
    return inner_->create_window(def);
  }
  Window* get_window(std::string_view label) override { return inner_->get_window(label); }
  std::vector<Window*> windows() override { return inner_->windows(); }
  std::expected<void, std::string> emit(std::string_view event, const nlohmann::json& payload) override {
    return inner_->emit(event, payload);
  }
  void post(std::function<void()> fn) override { inner_->post(std::move(fn)); }
  void request_exit(int code) override { inner_->request_exit(code); }
  AssetScope& asset_scope() override { return inner_->asset_scope(); }

 private:
  std::unique_ptr<gtk::GtkShell> inner_;
};

}  // namespace

std::unique_ptr<Shell> wrap_client_e2e_shell(std::unique_ptr<gtk::GtkShell> shell) {
  return std::make_unique<ClientE2eShell>(std::move(shell));
}

Dialogs& client_e2e_dialogs() {
  // The static initializer runs once, even with concurrent callers. The dialogs object is never
  // deleted, so it stays valid until exit.
  static Dialogs* const dialogs = []() -> Dialogs* {
    const auto cfg = config();
    // With nativeDialogs true, real GTK dialogs are used and any scripted answers are ignored.
    if (cfg.is_object() && cfg.value("nativeDialogs", false)) return new gtk::GtkDialogs();
    auto* scripted = new FakeDialogs();
    if (cfg.is_object() && cfg.contains("dialogs") && cfg["dialogs"].contains("save")) {
      // Each save answer is queued in list order; a non-string entry makes get throw during first
      // use.
      for (const auto& path : cfg["dialogs"]["save"]) scripted->answer_save(path.get<std::string>());
    }
    return scripted;
  }();
  return *dialogs;
}

PendingCalls& client_e2e_pending_calls() {
  static auto* const calls = [] {
    PendingCallLimits limits;
    const auto cfg = config();
    if (cfg.is_object() && cfg.contains("pendingCalls")) limits.calls = cfg["pendingCalls"].get<std::size_t>();
    if (cfg.is_object() && cfg.contains("processCalls")) limits.process_calls = cfg["processCalls"].get<std::size_t>();
    // The heap-held shared_ptr is never freed, so the returned reference stays valid for the
    // process's life.
    return new std::shared_ptr<PendingCalls>(std::make_shared<PendingCalls>(limits));
  }();
  return **calls;
}

std::chrono::milliseconds client_e2e_message_idle_limit() {
  const auto cfg = config();
  // A missing key keeps the library default, for example when the config only sets pendingCalls.
  if (!cfg.is_object() || !cfg.contains("messageIdleMs")) return MessageParts::kIdleLimit;
  return std::chrono::milliseconds(cfg["messageIdleMs"].get<std::int64_t>());
}

}  // namespace calvisk::e2e
