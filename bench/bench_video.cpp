// The video workspace under load, in modes that video_vs_reference.sh runs against reference tools:
//   bench_video serve SIZE              serves "/video" (SIZE bytes, declared), "/small" (64 MiB) and
//                                       "/endless" on loopback; prints its base address, then serves until
//                                       killed
//   bench_video download URL DIR RUNS   downloads URL into DIR RUNS times (each file removed afterwards);
//                                       prints "<best seconds> <bytes> <peak RSS KiB>"
//   bench_video cancel URL DIR          downloads URL (an endless body) in a task, cancels it once 64 MiB
//                                       are on disk; prints "<seconds from the cancel to the return>"
//   bench_video make-records SCOPE N    N task records in SCOPE/records
//   bench_video list SCOPE RUNS         the listing RUNS times; prints "<best seconds> <tasks> <seconds a
//                                       save started meanwhile waited for the store lock>"
//   bench_video read-records SCOPE RUNS the floor: every record file opened, read whole and closed;
//                                       prints "<best seconds>"
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "bench_measure.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "platform/fake/fake_folders.hpp"
#include "session/session_store.hpp"
#include "support/test_server.hpp"
#include "video/local_task_store.hpp"
#include "video/video_download.hpp"

namespace {

using calvisk::bench::peak_rss_kib;
using calvisk::bench::peak_rss_mib;
using calvisk::bench::seconds_since;

namespace fs = std::filesystem;
using namespace calvisk;
using nlohmann::json;
using Steady = std::chrono::steady_clock;



int serve(std::uint64_t size) {
  test::TestServer server;
  server.reply("GET", "/video", {.content_type = "video/mp4", .stream = test::Stream{.size = size, .piece = 256 * 1024}});
  server.reply("GET", "/small",
               {.content_type = "video/mp4", .stream = test::Stream{.size = 64u << 20, .piece = 256 * 1024}});
  server.reply("GET", "/endless", {.content_type = "video/mp4", .stream = test::Stream::endless(256 * 1024, {})});
  std::cout << server.base_url() << std::endl;
  for (;;) ::pause();
}

struct Download {
  explicit Download(fs::path at) : root(std::move(at)), folders(root) {}

  fs::path root;
  FakeFolders folders;
  SessionStore store;
  VideoDownloadLocks locks;

  VideoContext context() {
    VideoContext c{store, folders};
    c.download_locks = &locks;
    c.limits.download.max_bytes = std::uint64_t{1} << 40;  // the endless body stops at the cancel only
    return c;
  }
};

int download(const std::string& url, const fs::path& dir, int runs) {
  fs::create_directories(dir);
  Download d{dir};
  double best = 1e9;
  std::uintmax_t bytes = 0;
  for (int i = 0; i < runs; ++i) {
    const auto start = Steady::now();
    auto saved = download_generated_video(d.context(), url, "bench-" + std::to_string(i), dir.string());
    const double took = seconds_since(start);
    if (!saved) {
      std::cerr << saved.error() << "\n";
      return 1;
    }
    bytes = fs::file_size(*saved);
    fs::remove(*saved);
    best = std::min(best, took);
  }
  std::cout << best << " " << bytes << " " << peak_rss_kib() << "\n";
  return 0;
}

int cancel(const std::string& url, const fs::path& dir) {
  fs::create_directories(dir);
  Download d{dir};
  auto handle = Runtime::instance().spawn([&] { return download_generated_video(d.context(), url, "cancel", dir.string()); });
  for (;;) {
    std::uintmax_t on_disk = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().extension() == ".part") on_disk = entry.file_size();
    }
    if (on_disk >= (64u << 20)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto cancelled = Steady::now();
  handle.context()->cancel();
  auto result = handle.join();
  const double took = seconds_since(cancelled);
  if (result.has_value()) {
    std::cerr << "the download did not stop\n";
    return 1;
  }
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::cerr << "left behind: " << entry.path() << "\n";
    return 1;
  }
  std::cout << took << "\n";
  return 0;
}

int make_records(const fs::path& scope, long count) {
  fs::create_directories(scope / "records");
  for (long i = 0; i < count; ++i) {
    const std::string id = "task-" + std::to_string(i);
    json record{{"id", id},
                {"taskId", "cgt-2024" + std::to_string(100000 + i)},
                {"model", "doubao-seedance-1-0-pro"},
                {"prompt", "镜头缓慢推进，客厅的午后阳光洒在木地板上，北欧风格，" + std::to_string(i)},
                {"ratio", "16:9"},
                {"resolution", "720p"},
                {"duration", 5},
                {"generateAudio", false},
                {"watermark", false},
                {"seed", -1},
                {"outputDir", "/home/designer/Documents/trelisk/image/客厅"},
                {"status", i % 3 == 0 ? "success" : "running"},
                {"createdAt", "2024-05-01T08:00:00." + std::to_string(100 + i % 900) + "Z"},
                {"error", ""},
                {"videoUrl", ""},
                {"localFilePath", ""},
                {"sourceAssets", json::array()},
                {"assets", json::array()}};
    std::ofstream(scope / "records" / (id + ".json"), std::ios::binary) << json_compact(record);
  }
  return 0;
}

int list(const fs::path& scope, int runs) {
  VideoTaskStore store;
  double best = 1e9;
  double best_wait = 0;
  std::size_t tasks = 0;
  for (int i = 0; i < runs; ++i) {
    // A save asks for the lock as the listing starts; how long it waits is how long the listing holds it.
    std::atomic<bool> started{false};
    double waited = 0;
    std::thread save([&] {
      while (!started.load()) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const auto asked = Steady::now();
      auto hold = store.acquire();
      waited = seconds_since(asked);
    });
    const auto start = Steady::now();
    started.store(true);
    auto listed = run_local_task_store_action(store, scope, "bench", {{"action", "list"}});
    const double took = seconds_since(start);
    save.join();
    if (!listed) {
      std::cerr << listed.error() << "\n";
      return 1;
    }
    tasks = (*listed)["tasks"].size();
    if (took < best) {
      best = took;
      best_wait = waited;
    }
  }
  std::cout << best << " " << tasks << " " << best_wait << "\n";
  return 0;
}

int read_records(const fs::path& scope, int runs) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto start = Steady::now();
    auto files = read_local_task_files(scope);
    best = std::min(best, seconds_since(start));
    if (!files) return 1;
  }
  std::cout << best << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 3) return serve(std::stoull(argv[2]));
  if (mode == "download" && argc == 5) return download(argv[2], argv[3], std::stoi(argv[4]));
  if (mode == "cancel" && argc == 4) return cancel(argv[2], argv[3]);
  if (mode == "make-records" && argc == 4) return make_records(argv[2], std::stol(argv[3]));
  if (mode == "list" && argc == 4) return list(argv[2], std::stoi(argv[3]));
  if (mode == "read-records" && argc == 4) return read_records(argv[2], std::stoi(argv[3]));
  std::cerr << "usage: bench_video serve SIZE | download URL DIR RUNS | cancel URL DIR | make-records SCOPE N | "
               "list SCOPE RUNS | read-records SCOPE RUNS\n";
  return 2;
}
