// The shell on GTK 3 + WebKitGTK 4.1: one GtkWindow holding one WebKitWebView per label, pages served
// from the bundle by the "calvisk" scheme (calvisk://app/<path>), local files by the "asset" scheme
// (asset://localhost/<percent-encoded absolute path>) inside the asset scope only, and the page bridge
// (gtk_bridge.js) injected into the top frame of every page.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/linux/gtk_asset_bundle.hpp"
#include "platform/message_parts.hpp"
#include "platform/pending_calls.hpp"
#include "platform/shell.hpp"

namespace calvisk::gtk {

// How an answer reaches the page. Small answers always go as a script; the choice is for large ones.
enum class AnswerTransport {
  Script,        // the JSON is part of an evaluated script
  FunctionCall,  // the JSON text is the string argument of a function call
  Fetch,         // the page fetches the JSON from the bundle scheme
};

struct GtkShellOptions {
  std::span<const PackedFile> bundle;
  AssetFolders folders;
  // Measured (bench/webkit/run.sh) with a 16 MiB answer: a function call is the fastest of the three.
  AnswerTransport large_answers = AnswerTransport::FunctionCall;
  std::size_t large_answer_bytes = 256 * 1024;
  // Messages from this length (in UTF-16 units) on are posted to the bundle scheme as a request body,
  // which reaches the native side without a round through a script value.
  std::size_t large_message_chars = 256 * 1024;
  // ... in parts of this length, so that WebKit's own copies of a body stay small.
  std::size_t message_part_chars = 16 * 1024 * 1024;
  // Posted messages longer than this (in bytes) are refused. Nothing the pages send comes near it; a
  // script string cannot be much longer anyway.
  std::size_t max_message_bytes = std::size_t{2} << 30;
  bool console_to_stderr = false;  // page console messages on standard output (for tests)
  // Each window's bounds on pending calls, which its pages, their held messages and the messages they are
  // still sending count against; the process's own when null. Must be owned by a shared_ptr.
  PendingCalls* pending_calls = nullptr;
  // Whether a command is always taken whatever its window has pending (a logout): a message of it that
  // waits for an earlier one is taken too. None when null.
  std::function<bool(std::string_view command)> always_taken;
  // How long a message posted in parts may hear nothing before it is dropped.
  std::chrono::milliseconds message_idle_limit = MessageParts::kIdleLimit;
};

class GtkShell final : public Shell {
 public:
  // Initialises GTK; fails when there is no display.
  static std::expected<std::unique_ptr<GtkShell>, std::string> create(GtkShellOptions options);
  ~GtkShell() override;

  void set_invoke_handler(InvokeHandler handler) override;
  void add_window_listener(WindowListener listener) override;
  void add_startup_window(WindowDef def) override;
  void set_setup_hook(std::function<void(Shell&)> hook) override;
  std::expected<int, std::string> run() override;

  std::expected<Window*, std::string> create_window(const WindowDef& def) override;
  Window* get_window(std::string_view label) override;
  std::vector<Window*> windows() override;
  std::expected<void, std::string> emit(std::string_view event, const nlohmann::json& payload) override;

  void post(std::function<void()> fn) override;
  void request_exit(int code) override;
  AssetScope& asset_scope() override;

  // Writes a PNG of what the window's web view shows; `done` runs on the main thread.
  void save_snapshot(std::string_view label, std::filesystem::path png,
                     std::function<void(std::expected<void, std::string>)> done);

  // Forgets the answers parked for the page of window `label` to fetch, as its page going away does.
  void forget_parked_answers(std::string_view label);

  struct Impl;

 private:
  explicit GtkShell(GtkShellOptions options);
  std::shared_ptr<Impl> impl_;
};

// The bridge script as injected for a window: the script called with the window's label, its key, the
// length from which messages are posted as a request body and the length of the parts they are posted in.
std::string bridge_script_for(std::string_view label, std::string_view key, const GtkShellOptions& options);

}  // namespace calvisk::gtk
