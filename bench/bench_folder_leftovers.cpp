// Two figures of the file layer's temporaries in a folder that others use too:
//
//   held-folder DIR SECONDS   `flock -x FOLDER sleep SECONDS` holds a folder (and its sidecars' folder);
//                             then the time of one atomic save into it, and of a history sidecar written
//                             into another, free folder while a sidecar save into the held one is under
//                             way on another thread.
//   writers DIR SECONDS N     N threads save into DIR in a loop; every 10 ms one more abandoned temporary
//                             turns up there (a marked file with content whose writer is gone, as a killed
//                             writer leaves it). After SECONDS: how many of them are still there, and the
//                             most there were at once.
//
// Prints one line of name=value pairs.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/file_leftovers.hpp"
#include "core/file_writing.hpp"
#include "history/history_sidecar.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// True while some description of the folder holds an exclusive flock on it.
bool folder_held(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

// A `flock -x FOLDER sleep SECONDS` of its own, once it holds the folder.
pid_t hold_folder(const fs::path& folder, int seconds) {
  const pid_t holder = ::fork();
  if (holder == 0) {
    const std::string hold = std::to_string(seconds);
    ::execlp("flock", "flock", "-x", folder.c_str(), "sleep", hold.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  while (!folder_held(folder)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return holder;
}

int held_folder(const fs::path& dir, int seconds) {
  const fs::path held = dir / "held";
  // A sidecar's temporary goes into the sidecars' folder beside the image: that one is held too.
  fs::create_directories(held / calvisk::kSidecarFolder);
  fs::create_directories(dir / "free");
  const pid_t holders[] = {hold_folder(held, seconds), hold_folder(held / calvisk::kSidecarFolder, seconds)};

  // Both saves into the held folder start at once; the sidecar into the free folder a moment later, while
  // they are under way (or done).
  double save_ms = 0;
  bool saved = false;
  std::thread save([&] {
    const auto began = Clock::now();
    saved = calvisk::write_file_atomic(held / "doc.json", "{\"v\":1}").has_value();
    save_ms = ms(Clock::now() - began);
  });
  std::thread sidecar([&] { (void)calvisk::write_history_sidecar(held / "a.png", nlohmann::json{{"n", 1}}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto other_began = Clock::now();
  const bool other_saved = calvisk::write_history_sidecar(dir / "free" / "b.png", nlohmann::json{{"n", 2}}).has_value();
  const double other_ms = ms(Clock::now() - other_began);
  save.join();
  sidecar.join();
  for (const pid_t holder : holders) {
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
  }
  std::printf("case=held-folder hold_s=%d save_ms=%.1f other_sidecar_ms=%.1f ok=%d\n", seconds, save_ms, other_ms,
              saved && other_saved ? 1 : 0);
  return 0;
}

int writers(const fs::path& dir, int seconds, int count) {
  fs::create_directories(dir);
  std::atomic<bool> stop{false};
  std::atomic<long> saves{0};
  std::atomic<long> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < count; ++w) {
    threads.emplace_back([&, w] {
      const fs::path target = dir / ("w" + std::to_string(w) + ".json");
      const std::string bytes(512, static_cast<char>('a' + w % 26));
      while (!stop) {
        if (calvisk::write_file_atomic(target, bytes)) {
          ++saves;
        } else {
          ++failures;
        }
      }
    });
  }
  std::vector<fs::path> planted;
  std::size_t most = 0;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  for (auto next = Clock::now(); next < end; next += std::chrono::milliseconds(10)) {
    std::this_thread::sleep_until(next);
    const auto random = calvisk::temp_random_part();
    if (!random) continue;
    const fs::path left = dir / calvisk::temp_file_name(".left.json", *random, ".tmp");
    std::ofstream(left, std::ios::binary) << "what a killed writer had written";
    planted.push_back(left);
    std::size_t there = 0;
    for (const auto& path : planted) there += fs::exists(path) ? 1 : 0;
    most = std::max(most, there);
  }
  std::size_t left = 0;
  for (const auto& path : planted) left += fs::exists(path) ? 1 : 0;
  stop = true;
  for (auto& thread : threads) thread.join();
  std::printf("case=writers seconds=%d writers=%d planted=%zu left=%zu most_at_once=%zu saves=%ld failures=%ld\n",
              seconds, count, planted.size(), left, most, saves.load(), failures.load());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string which = argc > 1 ? argv[1] : "";
  if (which == "held-folder" && argc == 4) return held_folder(argv[2], std::atoi(argv[3]));
  if (which == "writers" && argc == 5) return writers(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  std::fprintf(stderr, "usage: %s held-folder DIR SECONDS | writers DIR SECONDS WRITERS\n", argv[0]);
  return 2;
}
