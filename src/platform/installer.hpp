// Starting a downloaded installer. The package is opened once; the checks read through that open file
// and start() runs the very file they read, so replacing the file under its name between the checks and
// the start has no effect. platform/linux/posix_installer.* starts it directly as a program;
// platform/fake/fake_installer.* records what it was asked to start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace calvisk {

// An installer file held open for reading.
class InstallerPackage {
 public:
  virtual ~InstallerPackage() = default;
  // The name it was opened under.
  virtual const std::filesystem::path& path() const = 0;
  // Up to buffer.size() bytes from `offset`: fewer only at the end of the file, 0 at or past it.
  // nullopt when the read fails.
  virtual std::optional<std::size_t> read_at(std::uint64_t offset, std::span<char> buffer) = 0;
};

class Installer {
 public:
  virtual ~Installer() = default;
  // Opens the file for reading; the error is the system's reason (for diagnostics only).
  virtual std::expected<std::unique_ptr<InstallerPackage>, std::string> open(const std::filesystem::path& path) = 0;
  // Starts the opened file as a program of its own: created directly (no shell, no elevation), with no
  // arguments, our working folder, environment and standard streams. Neither waits for it nor keeps it.
  // Fails when the file cannot be started (the system's reason), so the caller can stay open.
  virtual std::expected<void, std::string> start(InstallerPackage& package) = 0;
};

}  // namespace calvisk
