// How long a read_local_image waits while something else is going on, through the real dispatcher and
// command table and a main loop that turns every 2 ms (the fake shell's posted functions run by a loop of
// our own on the main thread):
//
//   dialog    a save dialog stays open: start_model_export_save's chooser is a stand-in that keeps the
//             main loop turning, as a modal chooser does, and never answers (it gives up after 5 s)
//   project   zendur_load_project of a project of about 64 MiB runs
//   cad       zendur_load_cad_document of a CAD document of about 64 MiB runs
//
// The read is sent from the loop right after the other call and timed until its answer is delivered.
// Usage: bench_read_while_busy CASE DIR
// Prints one line: case=CASE read_ms=... (or read_ms=never) ok=0|1
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "modeling/modeling_state.hpp"
#include "modeling/project_location.hpp"
#include "platform/dialogs.hpp"
#include "platform/fake/fake_folders.hpp"
#include "platform/fake/fake_shell.hpp"
#include "platform/linux/posix_process.hpp"
#include "session/session_store.hpp"
#include "shell/dispatcher.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kTurn = 2ms;
constexpr auto kGiveUp = 5s;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

class MainLoop {
 public:
  explicit MainLoop(calvisk::CommandServices& services) {
    services.app = &shell;
    calvisk::dispatch_page_calls(shell, services);
  }

  void turn() {
    std::this_thread::sleep_for(kTurn);
    shell.pump();
  }

  // Turns until the answer is delivered or `bound` has passed; how long it took, or nothing.
  std::optional<Clock::duration> until_answered(const std::shared_ptr<const calvisk::FakeAnswer>& answer,
                                                Clock::duration bound) {
    const auto started = Clock::now();
    while (!answer->delivered) {
      if (Clock::now() - started > bound) return std::nullopt;
      turn();
    }
    return Clock::now() - started;
  }

  calvisk::FakeShell shell;
};

// A chooser that stays open: it keeps the loop turning while `open` runs, then is dismissed.
class OpenDialog final : public calvisk::Dialogs {
 public:
  std::function<void()> open;
  void ask_save_file(const calvisk::SaveDialogRequest&, std::stop_token, Chosen done) override {
    if (open) open();
    done(std::nullopt);
  }
  void ask_open_file(const calvisk::OpenDialogRequest&, std::stop_token, Chosen done) override { done(std::nullopt); }
  void ask_folder(const calvisk::FolderDialogRequest&, std::stop_token, Chosen done) override { done(std::nullopt); }
  void confirm(const calvisk::ConfirmDialogRequest&, std::stop_token, std::function<void(bool)> done) override {
    done(false);
  }
};

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string tiny_png() {
  static const unsigned char bytes[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                        0, 0, 0, 1, 0, 0, 0, 1, 8, 6, 0, 0, 0, 0x1f, 0x15, 0xc4, 0x89};
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// About 64 MiB of JSON: inline render records are what make a project or a document large.
json large_value() {
  json renders = json::array();
  for (int i = 0; i < 64; ++i) {
    renders.push_back(json{{"id", "r" + std::to_string(i)}, {"image", "data:image/png;base64," + std::string(1 << 20, 'A')}});
  }
  return json{{"version", "zendur-project-v3"}, {"walls", json::array()}, {"renders", std::move(renders)}};
}

struct Run {
  std::optional<Clock::duration> read;
  bool ok = false;
};

std::shared_ptr<const calvisk::FakeAnswer> send_read(MainLoop& loop, const fs::path& image) {
  return loop.shell.invoke("main", "read_local_image", json{{"path", image.string()}});
}

Run dialog_case(const fs::path& dir, calvisk::CommandServices& services, MainLoop& loop, const fs::path& image) {
  OpenDialog dialog;
  services.dialogs = &dialog;
  Run run;
  dialog.open = [&] {
    auto read = send_read(loop, image);
    run.read = loop.until_answered(read, kGiveUp);
  };
  auto started = loop.shell.invoke("main", "start_model_export_save",
                                   json{{"sessionId", "bench"}, {"format", "glb"}, {"suggestedName", "scene"},
                                        {"outputDir", dir.string()}, {"projectName", "bench"}});
  // On a build that asks from a worker and holds the read behind it, the read's answer still comes once
  // the dialog has given up.
  run.ok = loop.until_answered(started, 60s).has_value() && started->result.has_value();
  services.dialogs = nullptr;
  return run;
}

Run project_case(const fs::path& dir, MainLoop& loop, const fs::path& image) {
  auto saved = loop.shell.invoke(
      "main", "zendur_save_project",
      json{{"request", {{"outputDir", dir.string()}, {"projectName", "bench"}, {"project", large_value()}}}});
  if (!loop.until_answered(saved, 120s) || !saved->result) return {};
  auto loading = loop.shell.invoke("main", "zendur_load_project",
                                   json{{"request", {{"outputDir", dir.string()}, {"projectName", "bench"}}}});
  Run run;
  run.read = loop.until_answered(send_read(loop, image), 120s);
  run.ok = loop.until_answered(loading, 120s).has_value() && loading->result.has_value();
  return run;
}

Run cad_case(const fs::path& dir, calvisk::CommandServices& services, MainLoop& loop, const fs::path& image) {
  const fs::path root = calvisk::zendur_module_root(*services.folders, dir.string(), "bench");
  fs::create_directories(root / "cad");
  write_text(root / "cad" / "plan.json", large_value().dump());
  auto loading = loop.shell.invoke(
      "main", "zendur_load_cad_document",
      json{{"request", {{"outputDir", dir.string()}, {"projectName", "bench"}, {"documentRef", "cad/plan.json"}}}});
  Run run;
  run.read = loop.until_answered(send_read(loop, image), 120s);
  run.ok = loop.until_answered(loading, 120s).has_value() && loading->result.has_value();
  if (!loading->result) std::cerr << "cad: " << loading->result.error() << "\n";
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s CASE DIR\n", argv[0]);
    return 2;
  }
  const std::string which = argv[1];
  const fs::path dir = fs::absolute(argv[2]);
  fs::create_directories(dir);
  calvisk::FakeFolders folders(dir / "home");
  calvisk::SessionStore sessions;
  calvisk::PosixProcessLauncher launcher;
  calvisk::ModelingState modeling(calvisk::ModelingConfig{{}, &launcher});
  calvisk::CommandServices services;
  services.folders = &folders;
  services.session = &sessions;
  services.modeling = &modeling;
  MainLoop loop(services);
  const fs::path image = dir / "read.png";
  write_text(image, tiny_png());
  // A first read, so that the lanes' threads are there before anything is timed.
  (void)loop.until_answered(send_read(loop, image), 10s);

  Run run;
  if (which == "dialog") {
    run = dialog_case(dir, services, loop, image);
  } else if (which == "project") {
    run = project_case(dir, loop, image);
  } else if (which == "cad") {
    run = cad_case(dir, services, loop, image);
  } else {
    std::fprintf(stderr, "unknown case %s\n", which.c_str());
    return 2;
  }
  if (run.read) {
    std::printf("case=%s read_ms=%.1f ok=%d\n", which.c_str(), ms(*run.read), run.ok ? 1 : 0);
  } else {
    std::printf("case=%s read_ms=never ok=%d\n", which.c_str(), run.ok ? 1 : 0);
  }
  return run.ok ? 0 : 1;
}
