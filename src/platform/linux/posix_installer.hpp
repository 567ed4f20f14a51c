// The installer on Linux: the package is started from the open file that was checked, as a program in
// a session of its own, with no arguments and our environment, working folder and standard streams.
#pragma once

#include "platform/installer.hpp"

namespace calvisk {

class PosixInstaller final : public Installer {
 public:
  std::expected<std::unique_ptr<InstallerPackage>, std::string> open(const std::filesystem::path& path) override;
  // Makes the file executable by its owner only (0700) and runs it; an interpreter it names finds it
  // through the inherited descriptor. A failed exec is the error. The child is reaped in the background
  // when it ends; nothing waits for it.
  std::expected<void, std::string> start(InstallerPackage& package) override;
};

}  // namespace calvisk
