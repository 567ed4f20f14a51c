// Our shell under load, driven by bench/webkit/dist/bench.js; prints its figures on standard output.
//   webkit_shell_bench roundtrip <calls>                 "<microseconds per small command round trip>"
//   webkit_shell_bench big <tries> script|call|fetch     "<best milliseconds for a 16 MiB answer>"
//   webkit_shell_bench startup                           "<milliseconds from start to the page loaded>"
//   webkit_shell_bench invoke <tries>                    per call: "ms <ms> rss <bytes> message <bytes>"
//   webkit_shell_bench bytes <MiB>                       the same for an array of numbers
//   webkit_shell_bench message <MB>                      the same for one long string
// The large calls go through the real dispatcher and argument readers: "ms" runs from the page's call to
// the command body holding its arguments, "rss" is the growth of this process's peak resident memory
// over the call, "message" the size of the message text.
#include <glib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "platform/linux/gtk_shell.hpp"
#include "shell/command_table.hpp"

namespace calvisk::gtk {
std::span<const PackedFile> bench_bundle();
}

namespace {

using calvisk::CommandKind;
using calvisk::CommandResult;

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
std::size_t status_bytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

// Where a large call stands.
struct Measure {
  double t0 = 0;
  double elapsed = 0;
  std::size_t rss_before = 0;
  std::size_t message = 0;
};

std::size_t message_size(const calvisk::InvokePayload& payload) {
  if (const auto* text = std::get_if<calvisk::JsonArgsText>(&payload)) return text->size();
  if (const auto* json = std::get_if<nlohmann::json>(&payload)) return json->dump().size();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  const std::string mode = argc > 1 ? argv[1] : "roundtrip";
  const std::string count = argc > 2 ? argv[2] : "1000";
  const std::string transport = argc > 3 ? argv[3] : "call";

  calvisk::gtk::GtkShellOptions options;
  options.bundle = calvisk::gtk::bench_bundle();
  options.large_answers = transport == "script" ? calvisk::gtk::AnswerTransport::Script
                          : transport == "fetch" ? calvisk::gtk::AnswerTransport::Fetch
                                                 : calvisk::gtk::AnswerTransport::FunctionCall;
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
  Measure measure;

  // The commands of the large calls, as the application's rows read their arguments.
  const auto arrived = [&](const calvisk::InvokePayload& args) {
    measure.elapsed = epoch_ms() - measure.t0;
    measure.message = message_size(args);
  };
  const calvisk::CommandTable table({
      {"client_generate_image", CommandKind::Async,
       [&](const calvisk::CommandContext& c, const calvisk::InvokePayload& args) -> CommandResult {
         auto request = calvisk::read_json_arg(c.command, "request", args);
         if (!request) return std::unexpected(request.error());
         arrived(args);
         return nlohmann::ordered_json{{"images", request->at("images").size()}};
       }},
      {"write_bytes", CommandKind::Sync,
       [&](const calvisk::CommandContext& c, const calvisk::InvokePayload& args) -> CommandResult {
         // As a GLB is read: at most 400 MiB and one more byte are kept.
         auto bytes = calvisk::read_byte_array_arg(c.command, "bytes", args, (400u << 20) + 1);
         if (!bytes) return std::unexpected(bytes.error());
         arrived(args);
         return nlohmann::ordered_json{{"size", bytes->size()}};
       }},
      {"take_text", CommandKind::Sync,
       [&](const calvisk::CommandContext& c, const calvisk::InvokePayload& args) -> CommandResult {
         auto text = calvisk::read_text_arg(c.command, "text", args);
         if (!text) return std::unexpected(text.error());
         arrived(args);
         return nlohmann::ordered_json{{"length", text->size()}};
       }},
  });

  shell.set_invoke_handler([&](calvisk::Invocation call) {
    const nlohmann::json* args = std::get_if<nlohmann::json>(&call.payload);
    if (call.command == "ping") {
      call.reply.reply(*args);
    } else if (call.command == "big") {
      call.reply.reply(big);
    } else if (call.command == "mem_reset") {
      std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
      measure.rss_before = status_bytes("VmRSS");
      call.reply.reply(nullptr);
    } else if (call.command == "t0") {
      measure.t0 = args->at("t0").get<double>();
      call.reply.reply(nullptr);
    } else if (call.command == "mem_peak") {
      const std::size_t peak = status_bytes("VmHWM");
      std::cout << "ms " << measure.elapsed << " rss " << (peak > measure.rss_before ? peak - measure.rss_before : 0)
                << " message " << measure.message << std::endl;
      call.reply.reply(nullptr);
    } else if (call.command == "result") {
      if (args->value("value", 0.0) < 0) std::cerr << args->value("error", std::string()) << "\n";
      if (mode == "roundtrip" || mode == "big") std::cout << args->value("value", 0.0) << "\n";
      code = args->value("value", 0.0) < 0 ? 1 : 0;
      call.reply.reply(nullptr);
      shell.request_exit(0);
    } else {
      auto reply = call.reply;
      calvisk::CommandInvocation command{std::move(call.command), std::move(call.payload), std::move(call.window_label),
                                         [reply](CommandResult result) {
                                           if (result) {
                                             reply.reply(std::move(*result));
                                           } else {
                                             reply.reject(std::move(result.error()));
                                           }
                                         }};
      if (!calvisk::invoke_handler(command, calvisk::CommandServices{}, table)) reply.reject("unknown command");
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
  def.page = "index.html?mode=" + mode + "&n=" + count + "&mib=" + count + "&mb=" + count;
  def.width = 800;
  def.height = 600;
  shell.add_startup_window(def);
  // Generous: the largest arrays take minutes to build in the page alone.
  g_timeout_add_seconds(
      900,
      [](gpointer s) -> gboolean {
        std::cerr << "timed out\n";
        static_cast<calvisk::gtk::GtkShell*>(s)->request_exit(1);
        return G_SOURCE_REMOVE;
      },
      &shell);
  auto run = shell.run();
  return run && *run == 0 ? code : 1;
}
