#pragma once
// What the history tests share: a temporary folder with FakeFolders inside it, file helpers, a scoped
// file-step hook (to fail a chosen step or count the steps), short writer pauses, and image bytes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/file_steps.hpp"
#include "history/file_writer.hpp"
#include "history/history_save_lock.hpp"
#include "platform/fake/fake_folders.hpp"

namespace calvisk::test {

namespace fs = std::filesystem;

class TempDir {
 public:
  // Under $TMPDIR (else /tmp), or under `base` when given.
  explicit TempDir(const char* base = nullptr) {
    const char* tmp = base != nullptr ? base : std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/calvisk-history-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return root_; }

 private:
  fs::path root_;
};

inline void write_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline nlohmann::json read_json(const fs::path& path) { return nlohmann::json::parse(read_bytes(path)); }

// The names in a folder, sorted; empty when it does not exist.
inline std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A PNG signature followed by `size` - 8 bytes of a pattern seeded by `seed`, so different images differ.
inline std::string png_bytes(std::size_t size = 400, char seed = 'a') {
  std::string bytes("\x89PNG\r\n\x1a\n", 8);
  for (std::size_t i = bytes.size(); i < size; ++i) bytes.push_back(static_cast<char>(seed + i % 23));
  return bytes;
}

inline std::string jpeg_bytes(std::size_t size = 400) {
  std::string bytes("\xFF\xD8\xFF\xE0", 4);
  bytes.resize(size, 'j');
  return bytes;
}

// Installs a file-step hook for the scope of the test, and short writer pauses.
class ScopedFileSteps {
 public:
  explicit ScopedFileSteps(FileStepHook hook = {}) : pauses_(write_retry_pauses()) {
    set_write_retry_pauses({std::chrono::milliseconds(5), std::chrono::milliseconds(10)});
    set_file_step_hook(std::move(hook));
  }
  ~ScopedFileSteps() {
    set_file_step_hook({});
    set_write_retry_pauses(pauses_);
  }
  ScopedFileSteps(const ScopedFileSteps&) = delete;
  ScopedFileSteps& operator=(const ScopedFileSteps&) = delete;

 private:
  WriteRetryPauses pauses_;
};

// A fault: `op` on a path whose text contains `needle` fails with `error_number` (`times` times, -1: always).
struct Fault {
  FileOp op;
  std::string needle;
  int error_number = ENOSPC;
  int times = -1;
};

inline FileStepHook faults_hook(std::vector<Fault> faults) {
  auto shared = std::make_shared<std::vector<Fault>>(std::move(faults));
  auto mutex = std::make_shared<std::mutex>();
  return [shared, mutex](FileOp op, const fs::path& path) {
    std::lock_guard lock(*mutex);
    for (auto& fault : *shared) {
      if (fault.op != op || path.string().find(fault.needle) == std::string::npos || fault.times == 0) continue;
      if (fault.times > 0) --fault.times;
      return fault.error_number;
    }
    return 0;
  };
}

// A memory-backed folder for tests that write a lot: a killed process leaves the same files there as on
// a disk, without the wait for each flush.
inline const char* memory_folder() { return fs::is_directory("/dev/shm") ? "/dev/shm" : nullptr; }

// Folders under a temporary root; documents exist so that the default save root is under them.
struct HistoryEnv {
  TempDir dir;
  FakeFolders folders{dir.path()};
  ScopedHistorySaveLock lock;  // a lock of the test's own

  explicit HistoryEnv(const char* base = nullptr) : dir(base) { fs::create_directories(*folders.documents_path); }

  fs::path save_root() const { return *folders.documents_path / "trelisk" / "image"; }
  fs::path pending() const { return folders.local_path / "pending-generated"; }
};

}  // namespace calvisk::test
