#pragma once
// A private temporary folder for harnesses that need real files: made on first use (0700, under TMPDIR
// or /tmp) and removed with everything in it when the program ends; the folders a harness works in, and
// its file reads and writes. These go straight to the system: through the path library and the streams
// under the sanitizers they cost a harness that touches a few files per input a quarter of its time.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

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

namespace detail {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

inline void empty_folder_at(int folder, const std::string& at, const std::vector<std::string>& kept);

// Removes the entry `name` of the open folder, a folder with everything in it.
inline void remove_entry_at(int folder, const char* name) {
  if (::unlinkat(folder, name, 0) == 0 || errno != EISDIR) return;
  const int inner = ::openat(folder, name, kFolderFlags);
  if (inner >= 0) empty_folder_at(inner, {}, {});
  ::unlinkat(folder, name, AT_REMOVEDIR);
}

// Empties the open folder (and closes it) but for the folders on the way to `kept`, which are emptied in
// turn; `at` is the folder's path relative to where `kept` are given, empty or ending in "/".
inline void empty_folder_at(int folder, const std::string& at, const std::vector<std::string>& kept) {
  // Read with getdents64 into a buffer on the stack: opendir's buffer, made and freed under the
  // sanitizers for every folder, was most of the cost.
  std::vector<std::string> names;
  alignas(dirent64) char buffer[4096];
  for (ssize_t got; (got = ::getdents64(folder, buffer, sizeof buffer)) > 0;) {
    for (ssize_t offset = 0; offset < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
      const std::string_view name(entry->d_name);
      if (name != "." && name != "..") names.emplace_back(name);
      offset += entry->d_reclen;
    }
  }
  for (const std::string& name : names) {
    const std::string path = at + name;
    const bool on_the_way = std::ranges::any_of(kept, [&](const std::string& target) {
      return target == path || (target.starts_with(path) && target[path.size()] == '/');
    });
    const int inner = on_the_way ? ::openat(folder, name.c_str(), kFolderFlags) : -1;
    if (inner >= 0) {
      empty_folder_at(inner, path + "/", kept);
    } else {
      remove_entry_at(folder, name.c_str());
    }
  }
  ::close(folder);
}

}  // namespace detail

// Empties `folder` (made when missing) but for the folders `kept`, given relative to it ("a/b"), which
// are made when missing and emptied in turn: the tree as a fresh one would be, from a look into each of
// its folders rather than from removing and making them for every input.
inline void clear_folder(const std::filesystem::path& folder, const std::vector<std::string>& kept = {}) {
  ::mkdir(folder.c_str(), 0777);
  const int open = ::open(folder.c_str(), detail::kFolderFlags);
  if (open < 0) {
    std::perror("calvisk fuzz: a working folder");
    std::abort();
  }
  detail::empty_folder_at(open, {}, kept);
  for (const std::string& target : kept) {
    for (std::size_t end = target.find('/'); ; end = target.find('/', end + 1)) {
      ::mkdir((folder / target.substr(0, end)).c_str(), 0777);
      if (end == std::string::npos) break;
    }
  }
}

// Empties `folder` (made when missing) inside the private folder, for one input.
inline std::filesystem::path fresh_folder(std::string_view name) {
  const std::filesystem::path folder = PrivateFolder::path() / name;
  clear_folder(folder);
  return folder;
}

inline void write_bytes(const std::filesystem::path& file, std::string_view bytes) {
  const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) return;
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t wrote = ::write(out, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    done += static_cast<std::size_t>(wrote);
  }
  ::close(out);
}

// The file's bytes; none when it cannot be opened or read.
inline std::optional<std::string> read_bytes(const std::filesystem::path& file) {
  const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::nullopt;
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(in, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(in);
      return std::nullopt;
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(in);
  return bytes;
}

}  // namespace calvisk::fuzz
