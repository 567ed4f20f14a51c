// The main loop's longest stall while a sync command meets its slow case. The real dispatcher and command
// table answer through a shell's main loop, here the fake shell's posted functions run by a loop of our
// own on the main thread that turns every 2 ms; a stall is how much later than that a turn came. Each
// command is sent as the page's bridge sends it, a message text that the shell reads as it does (a long one
// off the main loop, then the call on it; a short one on it), and the loop runs until its answer has been
// delivered. The slow cases:
//
//   persist       persist_generation_history_metadata while the history save lock is held by a writer in
//                 its two retry pauses (1 s and 3 s)
//   open-video    open_local_video_path with an opener program that takes 3 s before it exits
//   cad-cancel    zendur_cancel_cad_job of an analysis whose normalizer left a descendant behind in a
//                 group of its own, holding the output pipes (NORMALIZER is such a program)
//   export        start_model_export_save, 64 appends of 4 MiB and finish_model_export_save of a 256 MiB
//                 GLB, whose finish flushes the whole file to the disk
//   project       zendur_save_project then zendur_load_project of a project of about 64 MiB
//
// Usage: bench_main_loop_stall CASE DIR [NORMALIZER]
// Prints one line: case=CASE stall_ms=... answer_ms=... ok=0|1
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_page_call.hpp"
#include "core/base64.hpp"
#include "history/history_save_lock.hpp"
#include "modeling/cad_analysis.hpp"
#include "modeling/modeling_state.hpp"
#include "platform/fake/fake_dialogs.hpp"
#include "platform/fake/fake_folders.hpp"
#include "platform/fake/fake_shell.hpp"
#include "platform/linux/posix_process.hpp"
#include "platform/linux/xdg_opener.hpp"
#include "session/session_store.hpp"
#include "shell/dispatcher.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kTurn = 2ms;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The main loop: turns every kTurn, runs what was posted, and keeps the largest lateness of a turn. It is
// timed only while it runs: what the bench does between its calls (making up arguments, looking at files,
// dropping what a case built) is no work of the main loop's.
class MainLoop {
 public:
  explicit MainLoop(calvisk::CommandServices& services) {
    services.app = &shell;
    calvisk::dispatch_page_calls(shell, services);
  }

  // Sends the command as the page's bridge does and turns until its answer is delivered. The message text
  // is written first: making up the arguments is the page's work, not the client's. The shell reads a
  // message posted in parts (a long one) on a thread of its own and hands the call to the main loop; a
  // shorter one it reads on the main loop as it comes. Either way an argument text of kLargeArgsBytes or
  // more reaches the dispatcher as its checked text, a shorter one as its parsed value.
  calvisk::InvokeReply::Answer call(const std::string& command, const json& args) {
    const auto writing = Clock::now();
    calvisk::TextBuffer message = calvisk::bench::page_message(command, args, ++place_);
    last_ = Clock::now();
    written_ += last_ - writing;
    std::shared_ptr<const calvisk::FakeAnswer> answer;
    std::thread reader;
    if (message.size() >= calvisk::bench::kPostedInParts) {
      reader = std::thread([this, &answer, message = std::move(message)]() mutable {
        auto read = std::make_shared<Read>(calvisk::bench::read_page_message(std::move(message)));
        shell.post([this, &answer, read] {
          const auto began = Clock::now();
          answer = send(std::move(*read));
          held_ += Clock::now() - began;
        });
      });
    } else {
      answer = send(calvisk::bench::read_page_message(std::move(message)));
    }
    while (!answer || !answer->delivered) turn();
    if (reader.joinable()) reader.join();
    return answer->result;
  }

  // Turns the loop for a while with nothing sent.
  void idle(Clock::duration how_long) {
    last_ = Clock::now();
    const auto until = last_ + how_long;
    while (Clock::now() < until) turn();
  }

  double longest_stall_ms() const { return ms(longest_); }

  // The time since `started`, less the time spent writing messages meanwhile (the page's work).
  struct Mark {
    Clock::time_point at;
    Clock::duration written;
  };
  Mark mark() const { return {Clock::now(), written_}; }
  double ms_since(const Mark& started) const { return ms(Clock::now() - started.at - (written_ - started.written)); }

  calvisk::FakeShell shell;

 private:
  using Read = std::expected<calvisk::InvokeMessage, calvisk::InvokeMessageRefusal>;

  // Hands a read call to the dispatcher, as the shell does on the main loop; a refused message is answered
  // with the reason.
  std::shared_ptr<const calvisk::FakeAnswer> send(Read read) {
    if (!read) {
      auto refused = std::make_shared<calvisk::FakeAnswer>();
      refused->delivered = true;
      refused->result = std::unexpected(std::move(read.error().reason));
      return refused;
    }
    return shell.invoke("main", std::move(read->command), std::move(read->payload));
  }

  // The shell's own work in a posted function (handing a read call on) keeps the loop from its next turn
  // as it would in the shell, so it adds to this turn's lateness. The fake shell's delivery of an answer
  // does not: it copies the answer's value, where the shell passes on text made off the main loop.
  void turn() {
    const auto due = last_ + kTurn;
    std::this_thread::sleep_until(due);
    const auto now = Clock::now();
    shell.pump();
    longest_ = std::max(longest_, now - due + std::exchange(held_, Clock::duration{}));
    last_ = Clock::now();
  }

  Clock::time_point last_ = Clock::now();
  Clock::duration longest_{};
  Clock::duration held_{};     // the shell's work in this turn's posted functions
  Clock::duration written_{};  // writing messages, all told
  std::uint64_t place_ = 0;
};

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A small PNG: the signature and an IHDR chunk are all the metadata command looks at.
std::string tiny_png() {
  static const unsigned char bytes[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                        0, 0, 0, 1, 0, 0, 0, 1, 8, 6, 0, 0, 0, 0x1f, 0x15, 0xc4, 0x89};
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

struct Run {
  double answer_ms = 0;
  bool ok = false;
};

Run persist_case(const fs::path& dir, calvisk::CommandServices& services, MainLoop& loop) {
  const fs::path image = dir / "generated.png";
  write_text(image, tiny_png());
  // The writer: its record write failed, and it holds the lock through its pauses of 1 s and 3 s.
  std::promise<void> holding;
  std::thread writer([&holding] {
    auto lock = calvisk::lock_history_save();
    holding.set_value();
    std::this_thread::sleep_for(1s);
    std::this_thread::sleep_for(3s);
  });
  holding.get_future().wait();
  const auto started = loop.mark();
  auto answer = loop.call("persist_generation_history_metadata",
                          json{{"imagePath", image.string()}, {"metadata", {{"prompt", "客厅"}}}});
  Run run{loop.ms_since(started), answer.has_value()};
  if (!answer) std::cerr << "persist: " << answer.error() << "\n";
  writer.join();
  (void)services;
  return run;
}

Run open_video_case(const fs::path& dir, calvisk::CommandServices& services, MainLoop& loop) {
  const fs::path program = dir / "slow-opener";
  write_text(program, "#!/bin/sh\nsleep 3\nexit 0\n");
  ::chmod(program.c_str(), 0755);
  const fs::path video = dir / "walkthrough.mp4";
  write_text(video, "video");
  calvisk::XdgOpener opener(program.string());
  services.opener = &opener;
  const auto started = loop.mark();
  auto answer = loop.call("open_local_video_path", json{{"request", {{"path", video.string()}, {"folder", false}}}});
  Run run{loop.ms_since(started), answer.has_value()};
  if (!answer) std::cerr << "open: " << answer.error() << "\n";
  loop.idle(3500ms);  // the opener ends while the loop turns
  services.opener = nullptr;
  return run;
}

Run cad_cancel_case(const fs::path& dir, calvisk::CommandServices& services, MainLoop& loop,
                    const std::string& normalizer) {
  calvisk::PosixProcessLauncher launcher;
  calvisk::CadSidecarSearch search;
  search.env_value = normalizer;
  calvisk::ModelingState state(calvisk::ModelingConfig{search, &launcher});
  services.modeling = &state;
  const fs::path drawing = dir / "plan.dwg";
  write_text(drawing, std::string(64 * 1024, 'd'));
  if (!state.cad_paths.approve(fs::canonical(drawing))) return {};
  const fs::path project = dir / "cad-project";
  auto analysis = std::async(std::launch::async, [&] {
    return calvisk::analyze_cad_file(state, *services.folders,
                                     calvisk::AnalyzeCadRequest{drawing.string(), project.string(), "p", "job",
                                                                json{{"mode", "escape"}}});
  });
  // The normalizer runs once its descendant has written down its pid.
  fs::path escaped;
  const auto give_up = Clock::now() + 30s;
  while (escaped.empty() && Clock::now() < give_up) {
    loop.idle(10ms);
    if (!fs::exists(project)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(project)) {
      if (entry.path().filename() == "escaped.pid") escaped = entry.path();
    }
  }
  if (escaped.empty()) {
    std::cerr << "the normalizer did not start\n";
    return {};
  }
  const auto started = loop.mark();
  auto answer = loop.call("zendur_cancel_cad_job", json{{"jobId", "job"}});
  Run run{loop.ms_since(started), answer.has_value() && *answer == true};
  while (analysis.wait_for(0s) != std::future_status::ready) loop.idle(10ms);
  std::ifstream in(escaped);
  pid_t pid = 0;
  in >> pid;
  if (pid > 0) ::kill(pid, SIGKILL);
  services.modeling = nullptr;
  return run;
}

Run export_case(const fs::path& dir, calvisk::CommandServices& services, MainLoop& loop) {
  calvisk::PosixProcessLauncher launcher;
  calvisk::ModelingState state(calvisk::ModelingConfig{{}, &launcher});
  services.modeling = &state;
  calvisk::FakeDialogs dialogs;
  services.dialogs = &dialogs;
  const fs::path out = dir / "exports";
  fs::create_directories(out);
  dialogs.answer_save(out / "scene.glb");
  const auto started = loop.mark();
  auto opened = loop.call("start_model_export_save", json{{"sessionId", "bench"}, {"format", "glb"},
                                                          {"suggestedName", "scene"}, {"outputDir", out.string()},
                                                          {"projectName", "bench"}});
  bool ok = opened.has_value();
  // A GLB header that says 256 MiB, then filler: the finish checks the header and the length.
  constexpr std::uint32_t kChunk = 4u << 20;
  constexpr int kChunks = 64;
  std::string chunk(kChunk, '\0');
  const std::uint32_t total = kChunk * kChunks;
  const unsigned char header[] = {'g', 'l', 'T', 'F', 2, 0, 0, 0, static_cast<unsigned char>(total),
                                  static_cast<unsigned char>(total >> 8), static_cast<unsigned char>(total >> 16),
                                  static_cast<unsigned char>(total >> 24)};
  const std::string first = std::string(reinterpret_cast<const char*>(header), sizeof header) +
                            std::string(kChunk - sizeof header, '\0');
  const std::string first_b64 = calvisk::base64_encode(first);
  const std::string rest_b64 = calvisk::base64_encode(chunk);
  for (int i = 0; ok && i < kChunks; ++i) {
    auto appended =
        loop.call("append_model_export_chunk", json{{"sessionId", "bench"}, {"chunkBase64", i == 0 ? first_b64 : rest_b64}});
    if (!appended) std::cerr << "append: " << appended.error() << "\n";
    ok = appended.has_value();
  }
  if (ok) {
    auto finished = loop.call("finish_model_export_save", json{{"sessionId", "bench"}});
    if (!finished) std::cerr << "finish: " << finished.error() << "\n";
    ok = finished.has_value();
  }
  Run run{loop.ms_since(started), ok};
  fs::remove(out / "scene.glb");
  services.modeling = nullptr;
  services.dialogs = nullptr;
  return run;
}

Run project_case(const fs::path& dir, calvisk::CommandServices& services, MainLoop& loop) {
  calvisk::PosixProcessLauncher launcher;
  calvisk::ModelingState state(calvisk::ModelingConfig{{}, &launcher});
  services.modeling = &state;
  // Inline render records are what make a project large.
  json renders = json::array();
  for (int i = 0; i < 64; ++i) {
    std::string id = "r";
    id += std::to_string(i);
    renders.push_back(json{{"id", std::move(id)}, {"image", "data:image/png;base64," + std::string(1 << 20, 'A')}});
  }
  json project{{"version", "zendur-project-v3"}, {"walls", json::array()}, {"renders", std::move(renders)}};
  const auto started = loop.mark();
  auto saved = loop.call("zendur_save_project",
                         json{{"request", {{"outputDir", dir.string()}, {"projectName", "bench"}, {"project", project}}}});
  if (!saved) std::cerr << "save: " << saved.error() << "\n";
  bool ok = saved.has_value();
  if (ok) {
    auto loaded = loop.call("zendur_load_project", json{{"request", {{"outputDir", dir.string()}, {"projectName", "bench"}}}});
    if (!loaded) std::cerr << "load: " << loaded.error() << "\n";
    ok = loaded.has_value() && !loaded->is_null();
  }
  Run run{loop.ms_since(started), ok};
  services.modeling = nullptr;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s CASE DIR [NORMALIZER]\n", argv[0]);
    return 2;
  }
  const std::string which = argv[1];
  const fs::path dir = fs::absolute(argv[2]);
  fs::create_directories(dir);
  calvisk::FakeFolders folders(dir / "home");
  calvisk::SessionStore sessions;
  calvisk::CommandServices services;
  services.folders = &folders;
  services.session = &sessions;
  MainLoop loop(services);
  loop.idle(100ms);  // settle

  Run run;
  if (which == "persist") {
    run = persist_case(dir, services, loop);
  } else if (which == "open-video") {
    run = open_video_case(dir, services, loop);
  } else if (which == "cad-cancel" && argc > 3) {
    run = cad_cancel_case(dir, services, loop, argv[3]);
  } else if (which == "export") {
    run = export_case(dir, services, loop);
  } else if (which == "project") {
    run = project_case(dir, services, loop);
  } else {
    std::fprintf(stderr, "unknown case %s\n", which.c_str());
    return 2;
  }
  loop.idle(50ms);
  std::printf("case=%s stall_ms=%.1f answer_ms=%.1f ok=%d\n", which.c_str(), loop.longest_stall_ms(), run.answer_ms,
              run.ok ? 1 : 0);
  return run.ok ? 0 : 1;
}
