// Our shell under load, driven by bench/webkit/dist/bench.js; prints one number on standard output.
//   webkit_shell_bench roundtrip <calls>                 microseconds per small command round trip
//   webkit_shell_bench big <tries> script|call|fetch     best milliseconds for a 16 MiB answer
//   webkit_shell_bench startup                           milliseconds from start to the page loaded
#include <glib.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include "platform/linux/gtk_shell.hpp"

namespace calvisk::gtk {
std::span<const PackedFile> bench_bundle();
}

int main(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  const std::string mode = argc > 1 ? argv[1] : "roundtrip";
  const std::string count = argc > 2 ? argv[2] : "1000";
  const std::string transport = argc > 3 ? argv[3] : "fetch";

  calvisk::gtk::GtkShellOptions options;
  options.bundle = calvisk::gtk::bench_bundle();
  options.large_answers = transport == "script" ? calvisk::gtk::AnswerTransport::Script
                          : transport == "call" ? calvisk::gtk::AnswerTransport::FunctionCall
                                                : calvisk::gtk::AnswerTransport::Fetch;
  auto created = calvisk::gtk::GtkShell::create(options);
  if (!created) {
    std::cerr << created.error() << "\n";
    return 1;
  }
  calvisk::gtk::GtkShell& shell = **created;

  // The answer as a page would get an image: a data URL of 16 MiB.
  std::string big = "data:image/png;base64,";
  big.resize(16u << 20, 'A');
  int code = 1;

  shell.set_invoke_handler([&](calvisk::Invocation call) {
    const auto& args = std::get<nlohmann::json>(call.payload);
    if (call.command == "ping") {
      call.reply.reply(args);
    } else if (call.command == "big") {
      call.reply.reply(big);
    } else if (call.command == "result") {
      std::cout << args.value("value", 0.0) << "\n";
      code = 0;
      call.reply.reply(nullptr);
      shell.request_exit(0);
    }
  });
  shell.add_window_listener([&](calvisk::Window&, calvisk::WindowEvent& ev) {
    if (mode != "startup" || ev.kind() != calvisk::WindowEventKind::PageLoaded) return;
    const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started);
    std::cout << ms.count() << "\n";
    code = 0;
    shell.request_exit(0);
  });

  calvisk::WindowDef def;
  def.label = "main";
  def.page = "index.html?mode=" + mode + "&n=" + count;
  def.width = 800;
  def.height = 600;
  shell.add_startup_window(def);
  g_timeout_add_seconds(
      60,
      [](gpointer s) -> gboolean {
        std::cerr << "timed out\n";
        static_cast<calvisk::gtk::GtkShell*>(s)->request_exit(1);
        return G_SOURCE_REMOVE;
      },
      &shell);
  auto run = shell.run();
  return run && *run == 0 ? code : 1;
}
