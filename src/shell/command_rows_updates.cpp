// Client updates: the installer download, its cancel and the installation. The cancel may remove a
// recorded installer of up to 1 GiB, so it runs off the main thread (on the keyed lanes, waiting for
// nothing).
#include "session/logout.hpp"
#include "shell/app_context.hpp"
#include "shell/command_rows.hpp"
#include "updates/update_download.hpp"
#include "updates/update_install.hpp"
#include "updates/update_state.hpp"
#include "updates/update_texts.hpp"

namespace calvisk {

namespace {

using nlohmann::json;
using namespace rows;

UpdateState& updates(const CommandContext& c) { return c.services.updates ? *c.services.updates : update_state(); }

CommandResult client_update_download_row(const CommandContext& c, const Args& args) {
  return then(read_text_arg(c.command, "route", args), [&](const std::string& route) {
    return then(read_text_arg(c.command, "operationId", args), [&](const std::string& operation_id) {
      UpdateDownloadServices services;
      services.folders = c.services.folders;
      // From the download's worker: the event is handed to the main loop for the main window only.
      services.emit_progress = [shell = c.services.app](const json& payload) {
        if (!shell) return;
        shell->post([shell, payload] {
          if (Window* main = shell->get_window(kMainWindowLabel)) (void)main->emit_to(kUpdateDownloadEvent, payload);
        });
      };
      return client_update_download(updates(c), services, route, operation_id);
    });
  });
}

CommandResult client_update_install_row(const CommandContext& c, const Args& args) {
  return then(read_text_arg(c.command, "operationId", args), [&](const std::string& operation_id) {
    UpdateInstallServices services;
    services.dialogs = c.services.dialogs;
    services.installer = c.services.installer;
    if (SessionStore* store = c.services.session) {
      services.release_session = [store] { (void)release_client_session(*store); };
    }
    services.request_exit = [shell = c.services.app](int code) {
      if (shell) shell->request_exit(code);
    };
    return client_update_install(updates(c), services, operation_id);
  });
}

CommandResult client_update_cancel_row(const CommandContext& c, const Args& args) {
  return then(read_text_arg(c.command, "operationId", args), [&](const std::string& operation_id) -> CommandResult {
    client_update_cancel(updates(c), operation_id);
    return json(nullptr);
  });
}

}  // namespace

std::vector<CommandRow> update_command_rows() {
  using enum CommandKind;
  using enum CommandThread;
  using enum CommandSession;
  return {
      {"client_update_download", Async, client_update_download_row},
      {"client_update_install", Async, client_update_install_row},
      {"client_update_cancel", Sync, client_update_cancel_row, Free, Lane},
  };
}

}  // namespace calvisk
