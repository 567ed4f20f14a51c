#include "platform/linux/posix_installer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/linux/posix_process.hpp"

extern char** environ;

namespace calvisk {

namespace {

std::string system_error(const std::string& what, int error) { return what + ": " + std::strerror(error); }

class PosixPackage final : public InstallerPackage {
 public:
  PosixPackage(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  PosixPackage(const PosixPackage&) = delete;
  PosixPackage& operator=(const PosixPackage&) = delete;
  ~PosixPackage() override { ::close(fd_); }

  const std::filesystem::path& path() const override { return path_; }

  std::optional<std::size_t> read_at(std::uint64_t offset, std::span<char> buffer) override {
    std::size_t total = 0;
    while (total < buffer.size()) {
      const ssize_t n = ::pread(fd_, buffer.data() + total, buffer.size() - total, static_cast<off_t>(offset + total));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      total += static_cast<std::size_t>(n);
    }
    return total;
  }

  int fd() const { return fd_; }

 private:
  std::filesystem::path path_;
  int fd_;
};

}  // namespace

std::expected<std::unique_ptr<InstallerPackage>, std::string> PosixInstaller::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(system_error("open " + path.string(), errno));
  struct stat info {};
  const int error = ::fstat(fd, &info) != 0 ? errno : (S_ISREG(info.st_mode) ? 0 : EINVAL);
  if (error != 0) {
    ::close(fd);
    return std::unexpected(system_error("open " + path.string(), error));
  }
  return std::make_unique<PosixPackage>(path, fd);
}

std::expected<void, std::string> PosixInstaller::start(InstallerPackage& package) {
  auto* opened = dynamic_cast<PosixPackage*>(&package);
  if (!opened) return std::unexpected(std::string("not a package opened by this installer"));
  if (::fchmod(opened->fd(), 0700) != 0) return std::unexpected(system_error("chmod", errno));

  // The program is the open file itself, reached through the child's copy of the descriptor: the name
  // may point elsewhere by now. An interpreter (a #! line, a binfmt_misc handler) opens that same path
  // after the exec, so the child keeps the descriptor open across it; ours stays close-on-exec, so no
  // other child started meanwhile inherits it.
  ChildPlan plan;
  plan.program = "/proc/self/fd/" + std::to_string(opened->fd());
  std::string name = package.path().string();
  plan.argv = {name};
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) plan.env.emplace_back(*entry);
  plan.fds = {{opened->fd(), opened->fd()}};
  // A session of its own: the installer outlives us and a hang-up of our terminal does not reach it.
  plan.new_session = true;
  // The child reports its exec back before this returns, so a failed exec (no such interpreter, a format
  // nothing can run) is the error here rather than a child that exits at once.
  const auto started = start_child(plan);
  if (!started) return std::unexpected(system_error("start " + name, started.error()));
  const pid_t pid = *started;

  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace calvisk
