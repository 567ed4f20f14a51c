#pragma once
// A finished export's temporary file opened for its format check, read only where the check looks.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "modeling/unique_fd.hpp"

namespace calvisk {

class ExportFile {
 public:
  // The error is the system's text.
  static std::expected<ExportFile, std::string> open(const std::filesystem::path& path);

  // Fills `out` from `offset`; false when the file ends first or a read fails.
  bool read_exact(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // Up to out.size() bytes from `offset`: the count read (0 at the end), or -1 when a read fails.
  long long read_some(std::uint64_t offset, std::span<std::uint8_t> out) const;

 private:
  explicit ExportFile(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace calvisk
