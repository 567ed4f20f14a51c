// An installer that starts nothing: packages are real files opened as the Linux installer opens them,
// and every start is recorded with the bytes the package held at that moment. Hooks let a test act
// while a package is being read or just before it is started.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/installer.hpp"

namespace calvisk {

struct StartedInstaller {
  std::filesystem::path path;
  std::string content;  // read through the opened package when start() was called
};

class FakeInstaller final : public Installer {
 public:
  std::expected<std::unique_ptr<InstallerPackage>, std::string> open(const std::filesystem::path& path) override;
  std::expected<void, std::string> start(InstallerPackage& package) override;

  // The next start fails with `error` (and records nothing).
  void fail_next_start(std::string error);
  // Runs before every read through a package this installer opened (from the reading thread).
  void on_read(std::function<void()> hook);
  // Runs at the beginning of every start, e.g. to put another file under the package's name.
  void on_start(std::function<void()> hook);

  std::vector<StartedInstaller> started() const;
  int opens() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> start_failure_;
  std::function<void()> read_hook_;
  std::function<void()> start_hook_;
  std::vector<StartedInstaller> started_;
  int opens_ = 0;
};

}  // namespace calvisk
