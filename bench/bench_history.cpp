// The generation history under load, in modes that history_vs_reference.sh runs against reference tools:
//   bench_history make-tree DIR FILES     a project tree of FILES files (images, videos and others) in
//                                         folders two levels deep
//   bench_history list DIR RUNS           lists DIR (limit 200) RUNS times; prints
//                                         "<best seconds> <rows> <peak RSS KiB>"
//   bench_history make-pending ROOT N     N pending images with their records under ROOT's pending folder
//   bench_history pending ROOT RUNS       the pending listing RUNS times; prints "<best seconds> <rows>
//                                         <seconds another thread waited for the history save lock>"
//   bench_history read-records ROOT RUNS  the floor: every record file opened, read whole and closed;
//                                         prints "<best seconds>"
//   bench_history save ROOT MIB RUNS      saves one generated image of MIB MiB RUNS times (pending copy,
//                                         project copy, sidecar, record settled); prints "<best seconds>"
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "bench_measure.hpp"
#include "core/json.hpp"
#include "history/generated_image_save.hpp"
#include "history/history_save_lock.hpp"
#include "history/pending_listing.hpp"
#include "history/pending_records.hpp"
#include "history/project_listing.hpp"
#include "platform/fake/fake_folders.hpp"

namespace {

using calvisk::bench::peak_rss_kib;
using calvisk::bench::peak_rss_mib;
using calvisk::bench::seconds_since;

namespace fs = std::filesystem;
using namespace calvisk;
using Clock = std::chrono::steady_clock;



std::string image_bytes(std::size_t size, char seed) {
  std::string bytes("\x89PNG\r\n\x1a\n", 8);
  bytes.reserve(size);
  std::uint32_t x = 2463534242u + static_cast<unsigned char>(seed);
  while (bytes.size() < size) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    bytes.push_back(static_cast<char>(x));
  }
  return bytes;
}

int make_tree(const fs::path& dir, long files) {
  static const char* const extensions[] = {".png", ".jpg", ".webp", ".mp4", ".txt", ".json", ".png", ".gif"};
  const std::string bytes = image_bytes(512, 't');
  for (long i = 0; i < files; ++i) {
    const fs::path folder = dir / ("mode-" + std::to_string(i % 20)) / ("day-" + std::to_string(i / 20 % 50));
    if (i < 1000) fs::create_directories(folder);
    std::ofstream(folder / ("image-" + std::to_string(i) + extensions[i % 8]), std::ios::binary) << bytes;
  }
  return 0;
}

int list(const fs::path& dir, int runs) {
  double best = 1e9;
  std::size_t rows = 0;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    auto listed = list_project_media(dir, kMaxProjectImageLimit);
    best = std::min(best, seconds_since(start));
    if (!listed) {
      std::cerr << listed.error() << "\n";
      return 1;
    }
    rows = listed->size();
  }
  std::cout << best << " " << rows << " " << peak_rss_kib() << "\n";
  return 0;
}

int make_pending(const fs::path& root, long count) {
  const FakeFolders folders(root);
  const fs::path pending = folders.local_path / "pending-generated";
  fs::create_directories(pending / ".records");
  const std::string bytes = image_bytes(2048, 'p');
  for (long i = 0; i < count; ++i) {
    const fs::path image = pending / ("模型-1700000000000-" + std::to_string(i) + ".png");
    std::ofstream(image, std::ios::binary) << bytes;
    nlohmann::json row = {{"id", "generated-1700000000000-" + std::to_string(i)},
                          {"fileName", image.filename().string()},
                          {"filePath", image.string()},
                          {"targetPath", (root / "project" / image.filename()).string()},
                          {"pendingSave", true},
                          {"historyIndexPending", false},
                          {"mime", "image/png"},
                          {"size", bytes.size()},
                          {"saveError", "创建图片保存目录失败 /project: Permission denied"},
                          {"createdAt", "1700000000000"}};
    row["metadata"] = merge_history_metadata(row, {{"prompt", std::string(400, 'p')}, {"model", "模型"}});
    std::ofstream(pending_record_path(folders, image), std::ios::binary) << json_compact(row);
  }
  return 0;
}

int pending(const fs::path& root, int runs) {
  const FakeFolders folders(root);
  double best = 1e9;
  double best_hold = 0;
  std::size_t rows = 0;
  for (int i = 0; i < runs; ++i) {
    // A second thread asks for the lock as the listing starts; how long it waits is how long the listing
    // holds it.
    std::atomic<bool> started{false};
    double waited = 0;
    std::thread probe([&] {
      while (!started.load()) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const auto asked = Clock::now();
      auto lock = lock_history_save();
      waited = seconds_since(asked) + 0.001;
    });
    const auto start = Clock::now();
    started.store(true);
    auto listed = list_pending_history_body(folders);
    const double took = seconds_since(start);
    probe.join();
    if (took < best) {
      best = took;
      best_hold = waited;
    }
    if (!listed) {
      std::cerr << listed.error() << "\n";
      return 1;
    }
    rows = listed->size();
  }
  std::cout << best << " " << rows << " " << best_hold << "\n";
  return 0;
}

int read_records(const fs::path& root, int runs) {
  const fs::path records = FakeFolders(root).local_path / "pending-generated" / ".records";
  double best = 1e9;
  std::vector<char> buffer(1 << 16);
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    std::size_t bytes = 0;
    for (const auto& entry : fs::directory_iterator(records)) {
      const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return 1;
      for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) bytes += static_cast<std::size_t>(n);
      ::close(fd);
    }
    best = std::min(best, seconds_since(start));
    if (bytes == 0) return 1;
  }
  std::cout << best << "\n";
  return 0;
}

int save(const fs::path& root, long mib, int runs) {
  const FakeFolders folders(root);
  fs::create_directories(*folders.documents_path);
  const std::vector<DecodedImage> images = {{image_bytes(static_cast<std::size_t>(mib) << 20, 's'), "image/png", "b64_json"}};
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    auto saved = save_generated_image(folders, images, std::nullopt, "基准模型", "基准", nlohmann::json{{"prompt", "p"}});
    best = std::min(best, seconds_since(start));
    if (!saved || !saved->warnings.empty()) {
      std::cerr << (saved ? saved->warnings.dump() : saved.error()) << "\n";
      return 1;
    }
  }
  std::cout << best << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "make-tree" && argc == 4) return make_tree(argv[2], std::stol(argv[3]));
  if (mode == "list" && argc == 4) return list(argv[2], std::stoi(argv[3]));
  if (mode == "make-pending" && argc == 4) return make_pending(argv[2], std::stol(argv[3]));
  if (mode == "pending" && argc == 4) return pending(argv[2], std::stoi(argv[3]));
  if (mode == "read-records" && argc == 4) return read_records(argv[2], std::stoi(argv[3]));
  if (mode == "save" && argc == 5) return save(argv[2], std::stol(argv[3]), std::stoi(argv[4]));
  std::cerr << "usage: bench_history make-tree DIR FILES | list DIR RUNS | make-pending ROOT N | pending ROOT RUNS |"
               " read-records ROOT RUNS | save ROOT MIB RUNS\n";
  return 2;
}
