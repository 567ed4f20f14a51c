#include "imagegen/timing_log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <variant>

#include "core/file_writing.hpp"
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

std::string system_error(std::string_view what, const fs::path& path, std::string_view cause) {
  return std::string(what) + " " + path.string() + ": " + std::string(cause);
}

// At 4 MiB the current file becomes the previous one, replacing it; a size that cannot be read (no file
// yet) means no rotation.
std::expected<void, std::string> rotate_if_full(const fs::path& folder) {
  const fs::path current = folder / kTimingLogFile;
  struct stat info {};
  if (::stat(current.c_str(), &info) != 0) return {};
  if (static_cast<std::uint64_t>(info.st_size) < kTimingLogRotateBytes) return {};
  const fs::path previous = folder / kTimingLogPreviousFile;
  if (::unlink(previous.c_str()) != 0 && errno != ENOENT) return std::unexpected(system_error("unlink", previous, std::strerror(errno)));
  if (::rename(current.c_str(), previous.c_str()) != 0) return std::unexpected(system_error("rename", current, std::strerror(errno)));
  return {};
}

// One write for the whole line, through the file layer: never through a link, never waiting on a FIFO.
std::expected<void, std::string> append_line(const fs::path& file, std::string_view line) {
  if (auto appended = append_to_file(file, line, 0600); !appended) {
    return std::unexpected(system_error("append", file, appended.error().system_text()));
  }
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
