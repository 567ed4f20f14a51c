#pragma once
// A private temporary folder for harnesses that need real files: made on first use (0700, under TMPDIR
// or /tmp) and removed with everything in it when the program ends.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace calvisk::fuzz {

class PrivateFolder {
 public:
  static const std::filesystem::path& path() {
    static const PrivateFolder folder;
    return folder.path_;
  }

 private:
  PrivateFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/calvisk-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("calvisk fuzz: mkdtemp");
      std::abort();
    }
    path_ = pattern;
  }
  ~PrivateFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::filesystem::path path_;
};

// Empties `folder` (made when missing) inside the private folder, for one input.
inline std::filesystem::path fresh_folder(std::string_view name) {
  const std::filesystem::path folder = PrivateFolder::path() / name;
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  std::filesystem::create_directories(folder);
  return folder;
}

inline void write_bytes(const std::filesystem::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace calvisk::fuzz
