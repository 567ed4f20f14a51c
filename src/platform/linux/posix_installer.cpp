#include "platform/linux/posix_installer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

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

// Signals we may ignore ourselves (an ignored signal stays ignored across exec): the installer gets
// the default behaviour of each.
void default_signals(sigset_t& set) {
  sigemptyset(&set);
  for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM, SIGTSTP, SIGTTIN,
                  SIGTTOU}) {
    sigaddset(&set, sig);
  }
}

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
  const std::string program = "/proc/self/fd/" + std::to_string(opened->fd());
  std::string name = package.path().string();
  char* argv[] = {name.data(), nullptr};

  posix_spawn_file_actions_t actions;
  if (int error = posix_spawn_file_actions_init(&actions); error != 0) {
    return std::unexpected(system_error("spawn", error));
  }
  // A dup2 onto itself clears close-on-exec in the child only.
  if (int error = posix_spawn_file_actions_adddup2(&actions, opened->fd(), opened->fd()); error != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(system_error("spawn", error));
  }
  posix_spawnattr_t attr;
  if (int error = posix_spawnattr_init(&attr); error != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(system_error("spawn", error));
  }
  sigset_t empty, defaults;
  sigemptyset(&empty);
  default_signals(defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A session of its own: the installer outlives us and a hang-up of our terminal does not reach it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  // glibc's child shares our memory until it has exec'd, so a failed exec (no such interpreter, a format
  // nothing can run) comes back here as the error rather than as a child that exits at once.
  const int error = posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return std::unexpected(system_error("start " + name, error));

  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace calvisk
