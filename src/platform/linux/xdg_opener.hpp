// Opens files, folders and addresses with the desktop's choice through xdg-open (or another program of the
// same contract, for tests), the target passed as one argument and never through a shell.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/linux/posix_process.hpp"
#include "platform/opener.hpp"

namespace calvisk {

inline constexpr std::string_view kOpenerBadTarget = "nothing to open: ";
inline constexpr std::string_view kOpenerFailed = " could not open ";

class XdgOpener final : public Opener {
 public:
  // A program still running after `settle` has handed the target on (some desktops keep xdg-open in the
  // foreground while the viewer runs): it is left running and the open counts as done.
  explicit XdgOpener(std::string program = "xdg-open", std::chrono::milliseconds settle = std::chrono::seconds(3));

  std::expected<void, std::string> open(const std::string& target) override;
  // Hands the target on and returns once the program runs; what it does next is not waited for.
  std::expected<void, std::string> start(const std::string& target) override;

 private:
  std::expected<std::unique_ptr<Process>, std::string> launch(const std::string& target);

  std::string program_;
  std::chrono::milliseconds settle_;
  PosixProcessLauncher launcher_;
};

}  // namespace calvisk
