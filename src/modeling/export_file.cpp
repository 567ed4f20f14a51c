/*
 * Wraps a read-only descriptor opened without following a final symlink, and reads by position
 * with pread, so reads never move a shared offset and may come in any order.
 */
#include "modeling/export_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace calvisk {

std::expected<ExportFile, std::string> ExportFile::open(const std::filesystem::path& path) {
  UniqueFd fd = UniqueFd::open(path, O_RDONLY | O_NOFOLLOW);
  if (!fd.ok()) return std::unexpected(std::string(std::strerror(errno)));
  return ExportFile(std::move(fd));
}

long long ExportFile::read_some(std::uint64_t offset, std::span<std::uint8_t> out) const {
  for (;;) {
    const ssize_t n = ::pread(fd_.get(), out.data(), out.size(), static_cast<off_t>(offset));
    if (n >= 0) return n;
    // A read interrupted by a signal is retried; any other error ends in -1.
    if (errno != EINTR) return -1;
  }
}

bool ExportFile::read_exact(std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    const long long n = read_some(offset + done, out.subspan(done));
    // Zero means the file ended before `out` was full, so a short file fails instead of looping.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace calvisk
