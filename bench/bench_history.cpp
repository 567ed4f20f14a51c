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
//   bench_history sizes ROOT              images saved with large metadata while their project folder
//                                         cannot be made: one line per case, "<case>: listed <yes|no>,
//                                         settled <ok|text>, listed after <yes|no>, retried <ok|text>"
//   bench_history retry-image ROOT MB     a pending image of MB MB retried into its target; prints
//                                         "<seconds> <peak RSS KiB> <answer>"
//   bench_history huge ROOT               a 1 TiB sparse file as a record, a location record and a retried
//                                         image; one line each: "<case>: <seconds> <answer>"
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
#include "history/history_metadata.hpp"
#include "history/history_save_lock.hpp"
#include "history/pending_listing.hpp"
#include "history/pending_records.hpp"
#include "history/project_listing.hpp"
#include "history/retry_save.hpp"
#include "platform/fake/fake_folders.hpp"

namespace {

using calvisk::bench::peak_rss_kib;
using calvisk::bench::peak_rss_mib;
using calvisk::bench::seconds_since;

namespace fs = std::filesystem;
using namespace calvisk;
using Clock = std::chrono::steady_clock;



// Starts with the 8-byte PNG signature, then appends xorshift32 bytes (shifts 13, 17, 5) until
// `size` is reached, so a size below 8 still yields 8 bytes. The seed shifts the start state, so
// different seeds give different byte streams and the same seed always gives the same bytes.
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

// Every file gets the same 512 bytes, and extensions cycle by i % 8, so two of every eight files
// are .png.
int make_tree(const fs::path& dir, long files) {
  static const char* const extensions[] = {".png", ".jpg", ".webp", ".mp4", ".txt", ".json", ".png", ".gif"};
  const std::string bytes = image_bytes(512, 't');
  for (long i = 0; i < files; ++i) {
    // Folders are mode-(i % 20)/day-(i / 20 % 50), 20 × 50 = 1,000 of them. The first 1,000
    // indices hit each pair exactly once, so later indices reuse a folder already made; e.g. i =
    // 1003 lands in mode-3/day-0, created at i = 3.
    const fs::path folder = dir / ("mode-" + std::to_string(i % 20)) / ("day-" + std::to_string(i / 20 % 50));
    if (i < 1000) fs::create_directories(folder);
    std::ofstream(folder / ("image-" + std::to_string(i) + extensions[i % 8]), std::ios::binary) << bytes;
  }
  return 0;
}

// Keeps the fastest of `runs` listings, the row count of the last one, and the process's peak RSS
// after all runs. With runs = 0 it prints 1e+09 and 0 rows.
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

// Each pending image is 2,048 bytes, with a JSON record beside it at pending_record_path. The
// record marks the image as waiting for its project target and carries a save error and a 400-byte
// prompt, so each listed row has realistic metadata to parse.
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
    // The metadata is merged from the row itself plus the extra prompt and model, so its shape is
    // whatever merge_history_metadata builds from a full row.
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
    // Written only by the probe thread and read after join, so the join is what makes the value
    // visible here.
    double waited = 0;
    std::thread probe([&] {
      while (!started.load()) std::this_thread::yield();
      // The 1 ms pause lets the listing take the lock first. The 0.001 added below counts that
      // pause back in. A listing that ends within the pause still reports about 0.001 s.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const auto asked = Clock::now();
      auto lock = lock_history_save();
      waited = seconds_since(asked) + 0.001;
    });
    const auto start = Clock::now();
    started.store(true);
    auto listed = list_pending_history_body(folders);
    const double took = seconds_since(start);
    // Joined before the error check so that an early return never destroys a still-joinable
    // std::thread, which would call std::terminate.
    probe.join();
    // The lock wait reported is the one from the fastest run, not the smallest wait seen.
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

// The floor the listing is compared with: plain open/read/close of every file in the records
// folder through one 64 KiB buffer, with no parsing.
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
    // An empty records folder counts as failure, so a missing make-pending step cannot pass as a
    // fast result.
    if (bytes == 0) return 1;
  }
  std::cout << best << "\n";
  return 0;
}

int save(const fs::path& root, long mib, int runs) {
  const FakeFolders folders(root);
  fs::create_directories(*folders.documents_path);
  // The same `mib` MiB image is saved on every run. The documents folder is created first so the
  // save has somewhere to go.
  const std::vector<DecodedImage> images = {{image_bytes(static_cast<std::size_t>(mib) << 20, 's'), "image/png", "b64_json"}};
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    auto saved = save_generated_image(folders, images, std::nullopt, "基准模型", "基准", nlohmann::json{{"prompt", "p"}});
    best = std::min(best, seconds_since(start));
    // Any warning counts as a failed run, not just an error, so a save that settles only partly
    // never yields a time.
    if (!saved || !saved->warnings.empty()) {
      std::cerr << (saved ? saved->warnings.dump() : saved.error()) << "\n";
      return 1;
    }
  }
  std::cout << best << "\n";
  return 0;
}

// The row of `id` in the pending listing, or null.
nlohmann::json listed_row(const FakeFolders& folders, const std::string& id) {
  // Lists the whole pending folder on each call and returns the first row whose id matches. A
  // failed listing and an absent id both give null.
  auto rows = list_pending_history_body(folders);
  if (!rows) return nullptr;
  for (auto& row : *rows) {
    if (row.value("id", "") == id) return row;
  }
  return nullptr;
}

std::string answer_text(const std::expected<nlohmann::json, std::string>& answer) {
  // Error texts are cut to their first 120 bytes to keep each output line short.
  return answer ? std::string("ok") : answer.error().substr(0, 120);
}

int sizes(const fs::path& root) {
  // Builds `count` reference entries, each holding a data URL of `bytes` 'A's under `key`. For
  // example 12 × 786,432 bytes is 9 MiB, 18 × 786,432 is 13.5 MiB, and 10 × 850,000 is 8.5 MB.
  const auto references = [](std::size_t count, std::size_t bytes, const char* key) {
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t i = 0; i < count; ++i) {
      list.push_back({{"name", "ref.png"}, {key, "data:image/png;base64," + std::string(bytes, 'A')}});
    }
    return nlohmann::json{{"prompt", "p"}, {"generation", {{"referenceImages", list}}}};
  };
  const std::vector<std::pair<std::string, nlohmann::json>> cases = {
      {"8.3 MB prompt", {{"prompt", std::string(8'300'000, 'p')}}},
      {"8.5 MB prompt", {{"prompt", std::string(8'500'000, 'p')}}},
      {"10 reference entries of 8.5 MB in all", references(10, 850'000, "thumbnailSrc")},
      {"12 reference data URLs (9 MiB)", references(12, 786'432, "dataUrl")},
      {"18 reference data URLs (13.5 MiB)", references(18, 786'432, "dataUrl")},
      {"1.5 MB prompt (a sidecar within 2 MiB)", {{"prompt", std::string(1'500'000, 'p')}}},
  };
  int n = 0;
  for (const auto& [name, metadata] : cases) {
    const fs::path dir = root / ("case-" + std::to_string(++n));
    const FakeFolders folders(dir);
    fs::create_directories(dir);
    // A regular file named "blocked" stands where the project folder would be, so the target
    // dir/blocked/p can never be created and the image stays pending.
    std::ofstream(dir / "blocked") << "a file where the project folder would go";
    const std::vector<DecodedImage> images = {{image_bytes(4096, 'z'), "image/png", "b64_json"}};
    auto saved = save_generated_image(folders, images, (dir / "blocked" / "p").string(), "m", std::nullopt, metadata);
    if (!saved) {
      std::cout << name << ": save failed: " << saved.error() << "\n";
      continue;
    }
    // Throws if the save returned no rows; each case saves exactly one image.
    const nlohmann::json row = saved->rows.at(0);
    const std::string id = row["id"];
    const bool listed = !listed_row(folders, id).is_null();
    // Settles the metadata for the pending image, then checks whether the row is still listed, to
    // show whether settling large metadata keeps the image visible.
    auto persisted = persist_generation_history_metadata(folders, row["filePath"].get<std::string>(), metadata,
                                                         std::nullopt);
    const bool listed_after = !listed_row(folders, id).is_null();
    // The retry goes to a fresh "chosen" folder, so it can succeed even though the original target
    // stays blocked.
    auto retried = retry_history_save_body(folders, row["filePath"].get<std::string>(), (dir / "chosen").string(),
                                           nlohmann::json::object());
    std::cout << name << ": listed " << (listed ? "yes" : "no") << ", settled " << answer_text(persisted)
              << ", listed after " << (listed_after ? "yes" : "no") << ", retried " << answer_text(retried) << "\n";
  }
  // A retry into a chosen folder whose row (the page's copy) holds 8.5 MB beside a small metadata.
  const fs::path dir = root / "location";
  const FakeFolders folders(dir);
  const fs::path cached = dir / "local" / "pending-generated" / "l-1-1.png";
  fs::create_directories(cached.parent_path());
  std::ofstream(cached, std::ios::binary) << image_bytes(4096, 'l');
  // The row passed in carries 8.5 MB of notes beside a tiny metadata, to see whether the location
  // record written for the chosen folder stays listable.
  auto retried = retry_history_save_body(folders, cached, (dir / "chosen").string(),
                                         {{"id", "L"}, {"notes", std::string(8'500'000, 'n')},
                                          {"metadata", {{"prompt", "p"}}}});
  // Listing is checked only when the retry succeeded; a failed retry prints "listed no".
  const bool listed = retried && !listed_row(folders, "L").is_null();
  std::cout << "retry's 8.5 MB location record: retried " << answer_text(retried) << ", listed "
            << (listed ? "yes" : "no") << "\n";
  return 0;
}

// An image file of `bytes` written a MiB at a time, so that making it costs the process no memory.
bool write_image_file(const fs::path& path, std::uint64_t bytes) {
  std::ofstream out(path, std::ios::binary);
  const std::string piece = image_bytes(1 << 20, 'r');
  for (std::uint64_t left = bytes; left > 0;) {
    const std::uint64_t n = std::min<std::uint64_t>(left, piece.size());
    out.write(piece.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  return static_cast<bool>(out);
}

int retry_image(const fs::path& root, long megabytes) {
  const FakeFolders folders(root);
  const fs::path cached = folders.local_path / "pending-generated" / "r-1-1.png";
  fs::create_directories(cached.parent_path());
  // Sizes are decimal megabytes: 3 MB is 3,000,000 bytes, written as two full MiB pieces
  // (2,097,152) and one piece of 902,848.
  if (!write_image_file(cached, static_cast<std::uint64_t>(megabytes) * 1'000'000)) return 1;
  const nlohmann::json row = {{"id", "r"}, {"filePath", cached.string()}, {"pendingSave", true},
                              {"targetPath", (root / "project" / "r-1-1.png").string()}};
  // The pending record carries the target under root/project, so the retry with no chosen folder
  // below has a target to save into.
  if (!write_pending_record(folders, kRecordsFolder, cached, row)) return 1;
  const auto start = Clock::now();
  // Only the retry is timed; peak RSS is read after it, so it also includes writing the file
  // above.
  auto retried = retry_history_save_body(folders, cached, std::nullopt, nlohmann::json::object());
  std::cout << seconds_since(start) << " " << peak_rss_kib() << " " << answer_text(retried) << "\n";
  return 0;
}

int huge(const fs::path& root) {
  const FakeFolders folders(root);
  const fs::path pending = folders.local_path / "pending-generated";
  const fs::path image = root / "project" / "huge.png";
  fs::create_directories(image.parent_path());
  std::ofstream(image, std::ios::binary) << image_bytes(4096, 'h');
  constexpr std::uintmax_t kTiB = std::uintmax_t{1} << 40;
  for (const bool location : {false, true}) {
    // One run with an ordinary pending record and one with a location record. Each is removed
    // after its listing, so each listing sees only one oversized record.
    const fs::path file = location ? location_record_path(folders, image) : pending_record_path(folders, image);
    fs::create_directories(file.parent_path());
    // The file starts with "{" and resize_file pads it with zeros to 1 TiB, so a reader that loads
    // it whole would try to read a terabyte.
    std::ofstream(file) << "{";
    fs::resize_file(file, kTiB);
    const auto start = Clock::now();
    auto rows = list_pending_history_body(folders);
    std::cout << "1 TiB " << (location ? "location record" : "record") << " listed: " << seconds_since(start) << " s, "
              << (rows ? std::to_string(rows->size()) + " rows" : rows.error()) << "\n";
    fs::remove(file);
  }
  const fs::path cached = pending / "huge-1-1.png";
  std::ofstream(cached, std::ios::binary) << image_bytes(4096, 'c');
  // The cached image gets the same treatment: 4,096 real bytes, then zero padding to 1 TiB.
  fs::resize_file(cached, kTiB);
  for (const bool chosen : {false, true}) {
    const auto start = Clock::now();
    // The first retry relies on the targetPath in the row; the second uses a chosen folder under
    // root.
    const auto folder = chosen ? std::optional((root / "chosen").string()) : std::nullopt;
    auto retried = retry_history_save_body(folders, cached, folder,
                                           {{"targetPath", (root / "project" / "huge-1-1.png").string()}});
    std::cout << "1 TiB image retried " << (chosen ? "into a chosen folder" : "into its target") << ": "
              << seconds_since(start) << " s, " << answer_text(retried) << "\n";
  }
  // Reports whether the history save lock ended up broken after the oversized cases.
  std::cout << "history save lock broken: " << (history_save_lock().is_broken() ? "yes" : "no") << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Each mode needs an exact argument count. std::stol and std::stoi throw on non-numeric counts,
  // and any other input prints the usage line and exits with status 2.
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "make-tree" && argc == 4) return make_tree(argv[2], std::stol(argv[3]));
  if (mode == "list" && argc == 4) return list(argv[2], std::stoi(argv[3]));
  if (mode == "make-pending" && argc == 4) return make_pending(argv[2], std::stol(argv[3]));
  if (mode == "pending" && argc == 4) return pending(argv[2], std::stoi(argv[3]));
  if (mode == "read-records" && argc == 4) return read_records(argv[2], std::stoi(argv[3]));
  if (mode == "save" && argc == 5) return save(argv[2], std::stol(argv[3]), std::stoi(argv[4]));
  if (mode == "sizes" && argc == 3) return sizes(argv[2]);
  if (mode == "retry-image" && argc == 4) return retry_image(argv[2], std::stol(argv[3]));
  if (mode == "huge" && argc == 3) return huge(argv[2]);
  std::cerr << "usage: bench_history make-tree DIR FILES | list DIR RUNS | make-pending ROOT N | pending ROOT RUNS |"
               " read-records ROOT RUNS | save ROOT MIB RUNS | sizes ROOT | retry-image ROOT MB | huge ROOT\n";
  return 2;
}
