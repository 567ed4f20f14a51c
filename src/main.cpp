// The client process: run() with the GTK shell, the application's pages and icon, and the Linux
// platform services. Built only with the desktop shell (CALVISK_SHELL).
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <vector>

#include "modeling/modeling_state.hpp"
#include "platform/linux/gtk_asset_bundle.hpp"
#include "platform/linux/gtk_dialogs.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/key_file_protection.hpp"
#include "platform/linux/open_files_limit.hpp"
#include "platform/linux/posix_installer.hpp"
#include "platform/linux/posix_process.hpp"
#include "platform/linux/xdg_folders.hpp"
#include "platform/linux/xdg_opener.hpp"
#include "shell/command_table.hpp"
#include "shell/startup.hpp"

#ifdef CALVISK_CLIENT_E2E
// The test build of the client: the test pages, and a shell that also answers the test's own commands.
#include "e2e/client_e2e_shell.hpp"
#endif

namespace {

std::span<const calvisk::gtk::PackedFile> pages() {
#ifdef CALVISK_CLIENT_E2E
  return calvisk::gtk::client_e2e_bundle();
#else
  return calvisk::gtk::app_bundle();
#endif
}

std::optional<std::vector<std::uint8_t>> load_icon() {
  const calvisk::gtk::AssetBundle icons(calvisk::gtk::app_icons());
  const calvisk::gtk::PackedFile* icon = icons.find("icon.png");
  if (!icon) return std::nullopt;
  auto bytes = icons.read(*icon);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Where the CAD normalizer is looked for: $ZENDUR_CAD_SIDECAR, then beside the running program (this
// platform has no resource folder apart from it).
calvisk::CadSidecarSearch cad_sidecar_search() {
  calvisk::CadSidecarSearch search;
  const calvisk::Environment env = calvisk::process_environment();
  if (auto it = env.find(std::string(calvisk::kCadSidecarEnv)); it != env.end()) search.env_value = it->second;
  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && program.has_parent_path()) search.executable_dir = program.parent_path();
  return search;
}

}  // namespace

int main() {
  // Before the runtime, which derives its bound on pending calls from it.
  calvisk::raise_open_files_limit();
  // Process-wide services; never destroyed (see the exit below).
  static const calvisk::XdgFolders folders = calvisk::XdgFolders::from_process();
  static calvisk::KeyFileProtection protection(folders.key_folder());
  static calvisk::XdgOpener opener("/usr/bin/xdg-open");
  static calvisk::gtk::GtkDialogs dialogs;
  static calvisk::PosixInstaller installer;
  static calvisk::PosixProcessLauncher launcher;
  static calvisk::ModelingState modeling(calvisk::ModelingConfig{cad_sidecar_search(), &launcher});

  calvisk::RunOptions options;
  options.make_shell = []() -> std::expected<std::unique_ptr<calvisk::Shell>, std::string> {
    calvisk::gtk::GtkShellOptions shell_options;
    shell_options.bundle = pages();
    shell_options.folders = {folders.documents().value_or(folders.home() / "Documents"), folders.home(),
                             folders.local_data()};
    shell_options.always_taken = calvisk::command_always_taken;
#ifdef CALVISK_CLIENT_E2E
    shell_options.console_to_stderr = true;
    shell_options.pending_calls = &calvisk::e2e::client_e2e_pending_calls();
    shell_options.message_idle_limit = calvisk::e2e::client_e2e_message_idle_limit();
#endif
    auto shell = calvisk::gtk::GtkShell::create(std::move(shell_options));
    if (!shell) return std::unexpected(std::move(shell.error()));
#ifdef CALVISK_CLIENT_E2E
    return calvisk::e2e::wrap_client_e2e_shell(std::move(*shell));
#else
    return std::unique_ptr<calvisk::Shell>(std::move(*shell));
#endif
  };
  options.load_icon = load_icon;
  options.services.folders = &folders;
  options.services.protection = &protection;
  options.services.opener = &opener;
#ifdef CALVISK_CLIENT_E2E
  options.services.dialogs = &calvisk::e2e::client_e2e_dialogs();
  options.services.pending_calls = &calvisk::e2e::client_e2e_pending_calls();
#else
  options.services.dialogs = &dialogs;
#endif
  options.services.installer = &installer;
  options.services.modeling = &modeling;

  const int code = calvisk::run(std::move(options));
  // Detached tasks (the session watchdog, a logout in flight) may still be running: leave without
  // destroying the process-wide values they use.
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}
