// The modeling tools at full size, each mode a process of its own so that its peak RSS is its own:
//
//   bench_modeling --export-chunks DIR     writes the 256 base64 chunks of a 1 GiB GLB (4 MiB each) as
//                                          DIR/chunk-NNN.b64, the reference's input (not timed)
//   bench_modeling --export DIR            sends those chunks through the dispatcher (start, 256 appends,
//                                          finish) and prints chunk_median_ms= chunk_max_ms= finish_ms=
//                                          total_s= rss_growth_mib=
//   bench_modeling --cad FILE DIR RUNS NORMALIZER
//                                          analyses FILE with the normalizer program RUNS times, each into
//                                          a fresh project under DIR, and prints median_s= min_s=
//   bench_modeling --project DIR MIB [walls]
//                                          saves and loads a project of about MIB MiB (its size in inline
//                                          render records, or with "walls" in walls alone: many small
//                                          values) and prints save_ms= load_ms= write_ms= parse_ms= bytes=
//                                          load_rss_growth_mib= answer_ms= answer_rss_growth_mib= (the
//                                          load with its answer's text made, as the page gets it)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "core/file_writing.hpp"
#include "core/base64.hpp"
#include "core/json.hpp"
#include "modeling/cad_analysis.hpp"
#include "modeling/cad_files.hpp"
#include "modeling/modeling_project.hpp"
#include "modeling/modeling_state.hpp"
#include "platform/answer_text.hpp"
#include "platform/fake/fake_dialogs.hpp"
#include "platform/fake/fake_folders.hpp"
#include "platform/linux/posix_process.hpp"
#include "session/session_store.hpp"
#include "shell/command_table.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr std::size_t kChunkBytes = 4u << 20;
constexpr int kChunks = 256;

long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string chunk_name(const fs::path& dir, int i) {
  char name[32];
  std::snprintf(name, sizeof name, "chunk-%03d.b64", i);
  return (dir / name).string();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int export_chunks(const fs::path& dir) {
  fs::create_directories(dir);
  const std::uint64_t total = std::uint64_t{kChunkBytes} * kChunks;
  std::string piece(kChunkBytes, '\0');
  for (int i = 0; i < kChunks; ++i) {
    for (std::size_t b = 0; b < piece.size(); ++b) piece[b] = static_cast<char>((b * 7 + i) & 0xFF);
    if (i == 0) {
      std::memcpy(piece.data(), "glTF", 4);
      for (int k = 0; k < 4; ++k) {
        piece[4 + k] = static_cast<char>(2 >> (8 * k));
        piece[8 + k] = static_cast<char>(total >> (8 * k));
      }
    }
    std::ofstream(chunk_name(dir, i), std::ios::binary) << calvisk::base64_encode(piece);
  }
  return 0;
}

calvisk::CommandResult call(const calvisk::CommandServices& services, const std::string& command, json args) {
  std::promise<calvisk::CommandResult> answered;
  auto answer = answered.get_future();
  calvisk::CommandInvocation invocation{command, std::move(args), "main",
                                        [&answered](calvisk::CommandResult r) { answered.set_value(std::move(r)); }};
  calvisk::invoke_handler(invocation, services);
  return answer.get();
}

int export_through_dispatcher(const fs::path& dir) {
  const fs::path out = dir / "out";
  fs::create_directories(out);
  calvisk::FakeFolders folders(dir / "home");
  calvisk::FakeDialogs dialogs;
  calvisk::PosixProcessLauncher launcher;
  calvisk::ModelingState state(calvisk::ModelingConfig{{}, &launcher});
  calvisk::SessionStore sessions;
  calvisk::CommandServices services;
  services.folders = &folders;
  services.dialogs = &dialogs;
  services.modeling = &state;
  services.session = &sessions;

  const long idle_kib = status_kib("VmRSS");
  reset_peak_rss();
  const auto started = Clock::now();
  dialogs.answer_save(out / "scene.glb");
  auto opened = call(services, "start_model_export_save",
                     json{{"sessionId", "bench"}, {"format", "glb"}, {"suggestedName", "scene"},
                          {"outputDir", out.string()}, {"projectName", "bench"}});
  if (!opened) return std::fprintf(stderr, "start: %s\n", opened.error().c_str()), 1;
  std::vector<double> stalls;
  double busy_ms = 0;
  for (int i = 0; i < kChunks; ++i) {
    // Reading the chunk stands for the page handing it over; only the command's own time is the stall.
    json args{{"sessionId", "bench"}, {"chunkBase64", read_file(chunk_name(dir, i))}};
    const auto call_started = Clock::now();
    auto appended = call(services, "append_model_export_chunk", std::move(args));
    stalls.push_back(ms_since(call_started));
    busy_ms += stalls.back();
    if (!appended) return std::fprintf(stderr, "chunk %d: %s\n", i, appended.error().c_str()), 1;
  }
  const auto finish_started = Clock::now();
  auto finished = call(services, "finish_model_export_save", json{{"sessionId", "bench"}});
  const double finish_ms = ms_since(finish_started);
  const double total_s = ms_since(started) / 1000.0;
  if (!finished) return std::fprintf(stderr, "finish: %s\n", finished.error().c_str()), 1;
  const long peak_kib = std::max(status_kib("VmHWM"), status_kib("VmRSS"));
  std::sort(stalls.begin(), stalls.end());
  std::printf("chunk_median_ms=%.2f chunk_max_ms=%.2f finish_ms=%.1f busy_s=%.3f total_s=%.3f rss_growth_mib=%.1f\n",
              stalls[stalls.size() / 2], stalls.back(), finish_ms, (busy_ms + finish_ms) / 1000.0, total_s,
              static_cast<double>(std::max(0L, peak_kib - idle_kib)) / 1024.0);
  fs::remove(out / "scene.glb");
  return 0;
}

int cad(const fs::path& drawing, const fs::path& dir, int runs, const std::string& normalizer) {
  calvisk::FakeFolders folders(dir / "home");
  calvisk::PosixProcessLauncher launcher;
  calvisk::CadSidecarSearch search;
  search.env_value = normalizer;
  calvisk::ModelingState state(calvisk::ModelingConfig{search, &launcher});
  if (!state.cad_paths.approve(fs::canonical(drawing))) return 1;
  std::vector<double> seconds;
  for (int run = 0; run < runs; ++run) {
    // A fresh project each time, so that the drawing is copied every time as on a first analysis.
    const fs::path project = dir / ("project-" + std::to_string(run));
    const auto started = Clock::now();
    auto result = calvisk::analyze_cad_file(
        state, folders, calvisk::AnalyzeCadRequest{drawing.string(), project.string(), "p", "bench", std::nullopt});
    seconds.push_back(ms_since(started) / 1000.0);
    if (!result) return std::fprintf(stderr, "analysis: %s\n", result.error().c_str()), 1;
    fs::remove_all(project);
  }
  std::sort(seconds.begin(), seconds.end());
  std::printf("median_s=%.3f min_s=%.3f\n", seconds[seconds.size() / 2], seconds.front());
  return 0;
}

// A project the way the modeling page makes a large one: walls, rooms and assets, and inline render
// records holding base64 images, which is what makes projects big.
json large_project(std::size_t mib, bool walls_only) {
  json project{{"version", "zendur-project-v3"}, {"updatedAt", "2026-01-01T00:00:00Z"}};
  json walls = json::array();
  // A wall takes about 190 bytes of the pretty file.
  const int wall_count = walls_only ? static_cast<int>(mib * 1024 * 1024 / 200) : 20'000;
  for (int i = 0; i < wall_count; ++i) {
    walls.push_back(json{{"id", "w" + std::to_string(i)}, {"start", {i * 10.5, 0.25}}, {"end", {i * 10.5 + 3000, 0.25}},
                         {"thickness", 240}, {"height", 2800}});
  }
  project["walls"] = std::move(walls);
  project["settings"] = {{"travel", {{"speed", 1.2}}}, {"render", {{"quality", "high"}}}};
  json renders = json::array();
  // Sized by the file as written (pretty), a little under the target so that the save is accepted.
  const std::size_t target = mib * 1024 * 1024 - 64 * 1024;
  const std::size_t image = 4u << 20;
  std::size_t size = calvisk::json_pretty(project).size();
  for (int i = 0; !walls_only && size + 512 < target; ++i) {
    const std::size_t take = std::min(image, target - size - 512);
    json record{{"id", i}, {"prompt", "oak floor, linen curtains"}, {"image", "data:image/png;base64," + std::string(take, 'Q')}};
    size += calvisk::json_pretty(record).size() + 8;
    renders.push_back(std::move(record));
  }
  project["renderHistory"] = std::move(renders);
  return project;
}

int project_file(const fs::path& dir, std::size_t mib, bool walls_only) {
  calvisk::FakeFolders folders(dir / "home");
  const json project = large_project(mib, walls_only);
  // As the command gets it: a request of its own, read from the arguments before the save starts.
  calvisk::ZendurSaveProjectRequest save{dir.string(), "bench", project};
  auto started = Clock::now();
  auto saved = calvisk::save_zendur_project(folders, std::move(save));
  const double save_ms = ms_since(started);
  if (!saved) return std::fprintf(stderr, "save: %s\n", saved.error().c_str()), 1;
  const fs::path file = dir / "AI建模" / "project.json";
  const std::string bytes = read_file(file);

  // References: the same bytes written with a flush and a rename, and the same text parsed.
  started = Clock::now();
  (void)calvisk::write_file_atomic(dir / "reference.json", bytes);
  const double write_ms = ms_since(started);
  started = Clock::now();
  auto parsed = calvisk::json_parse(bytes);
  const double parse_ms = ms_since(started);
  if (!parsed) return 1;
  parsed = json();

  const long idle_kib = status_kib("VmRSS");
  reset_peak_rss();
  started = Clock::now();
  auto loaded = calvisk::load_zendur_project(folders, calvisk::ZendurLoadProjectRequest{dir.string(), "bench"});
  const double load_ms = ms_since(started);
  const long peak_kib = std::max(status_kib("VmHWM"), status_kib("VmRSS"));
  if (!loaded || (*loaded)["project"] != project) return std::fprintf(stderr, "load did not round-trip\n"), 1;
  loaded = nlohmann::ordered_json();

  // The load as the page gets it: the answer's text made from what the load gives.
  const long answer_idle_kib = status_kib("VmRSS");
  reset_peak_rss();
  started = Clock::now();
  std::size_t answer_size = 0;
  {
    auto answer = calvisk::load_zendur_project(folders, calvisk::ZendurLoadProjectRequest{dir.string(), "bench"});
    if (!answer) return 1;
    answer_size = calvisk::answer_json_text(*answer).size();
  }
  const double answer_ms = ms_since(started);
  const long answer_peak_kib = std::max(status_kib("VmHWM"), status_kib("VmRSS"));
  if (answer_size == 0) return std::fprintf(stderr, "no answer\n"), 1;
  std::printf("save_ms=%.0f load_ms=%.0f write_ms=%.0f parse_ms=%.0f bytes=%zu load_rss_growth_mib=%.0f answer_ms=%.0f "
              "answer_rss_growth_mib=%.0f\n",
              save_ms, load_ms, write_ms, parse_ms, bytes.size(),
              static_cast<double>(std::max(0L, peak_kib - idle_kib)) / 1024.0, answer_ms,
              static_cast<double>(std::max(0L, answer_peak_kib - answer_idle_kib)) / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "--export-chunks") return export_chunks(args[1]);
  if (args.size() == 2 && args[0] == "--export") return export_through_dispatcher(args[1]);
  if (args.size() == 5 && args[0] == "--cad") return cad(args[1], args[2], std::stoi(args[3]), args[4]);
  if ((args.size() == 3 || (args.size() == 4 && args[3] == "walls")) && args[0] == "--project") {
    return project_file(args[1], std::stoul(args[2]), args.size() == 4);
  }
  std::cerr << "usage: bench_modeling --export-chunks DIR | --export DIR | --cad FILE DIR RUNS NORMALIZER | "
               "--project DIR MIB [walls]\n";
  return 2;
}
