#include "imagegen/timing_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <variant>

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "imagegen/imagegen_texts.hpp"
#include "platform/folders.hpp"

namespace calvisk {
namespace {

namespace fs = std::filesystem;

Guarded<std::monostate>& timing_log_lock() {
  static Guarded<std::monostate> lock;
  return lock;
}

std::string system_error(std::string_view what, const fs::path& path, int error) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(error);
}

// At 4 MiB the current file becomes the previous one, replacing it; a size that cannot be read (no file
// yet) means no rotation.
std::expected<void, std::string> rotate_if_full(const fs::path& folder) {
  const fs::path current = folder / kTimingLogFile;
  struct stat info {};
  if (::stat(current.c_str(), &info) != 0) return {};
  if (static_cast<std::uint64_t>(info.st_size) < kTimingLogRotateBytes) return {};
  const fs::path previous = folder / kTimingLogPreviousFile;
  if (::unlink(previous.c_str()) != 0 && errno != ENOENT) return std::unexpected(system_error("unlink", previous, errno));
  if (::rename(current.c_str(), previous.c_str()) != 0) return std::unexpected(system_error("rename", current, errno));
  return {};
}

std::expected<void, std::string> append_line(const fs::path& file, std::string_view line) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(system_error("open", file, errno));
  // One write for the whole line; a short write of a regular file is finished by further writes.
  while (!line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(system_error("write", file, error));
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return std::unexpected(system_error("close", file, errno));
  return {};
}

}  // namespace

std::expected<void, std::string> append_timing_log(const fs::path& folder, const nlohmann::json& record) {
  auto guard = timing_log_lock().lock();
  if (!guard) return std::unexpected(std::string(kTimingLockUnavailable));
  if (auto made = ensure_dir(folder); !made) return std::unexpected(std::move(made.error()));
  if (auto rotated = rotate_if_full(folder); !rotated) return rotated;
  const std::string line = json_compact(record) + "\n";
  return append_line(folder / kTimingLogFile, line);
}

}  // namespace calvisk
