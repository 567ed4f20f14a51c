#include "platform/linux/posix_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace calvisk {

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// What the drain thread and the handle share; the thread keeps it alive after a detach.
struct ChildState {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<ProcessExit> result;
  bool drained = false;  // the thread is done with the pipes and the child
  // Set when the handle is dropped: the pipes are let go then, at their end or not.
  std::optional<std::chrono::steady_clock::time_point> stop_reading_at;
  int wake_fd = -1;  // an eventfd that breaks the drain thread's poll when the above is set

  ~ChildState() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
};

struct Stream {
  int fd = -1;
  std::string* text = nullptr;
  bool* truncated = nullptr;
};

// Reads what the pipe holds now. Returns false at end of file (the fd is closed then).
bool read_available(Stream& s, std::size_t cap, bool keep) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(s.fd, buffer, sizeof buffer);
    if (n > 0) {
      if (!keep) continue;
      const std::size_t room = cap > s.text->size() ? cap - s.text->size() : 0;
      const std::size_t take = std::min(room, static_cast<std::size_t>(n));
      s.text->append(buffer, take);
      if (take < static_cast<std::size_t>(n)) *s.truncated = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    close_fd(s.fd);
    return false;
  }
}

ProcessExit exit_from_status(int status) {
  ProcessExit exit;
  if (WIFEXITED(status)) {
    exit.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exit.signal = WTERMSIG(status);
  }
  return exit;
}

// Milliseconds from now until `at` for poll, at least 0.
int poll_ms_until(std::chrono::steady_clock::time_point at) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
}

// Drains both pipes and reaps the child. The result is published once the child is reaped and what it wrote
// before exiting is read; the pipes are then drained to their end (output dropped), since something the child
// started may still hold them. Once the handle is dropped, that goes on for the grace at most: a descendant
// that left the group keeps the pipes open for as long as it likes, and nobody may wait for it.
void drain(pid_t pid, int out_fd, int err_fd, std::size_t cap, std::shared_ptr<ChildState> state) {
  ProcessExit exit;
  Stream streams[2] = {{out_fd, &exit.out, &exit.out_truncated}, {err_fd, &exit.err, &exit.err_truncated}};
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // -1 on old kernels: fall back to polling waitpid
  bool published = false;
  for (;;) {
    if (!published) {
      int status = 0;
      const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
      if (reaped == pid || (reaped < 0 && errno == ECHILD)) {
        for (auto& s : streams) {
          if (s.fd >= 0) read_available(s, cap, true);
        }
        const ProcessExit code = reaped == pid ? exit_from_status(status) : ProcessExit{};
        exit.code = code.code;
        exit.signal = code.signal;
        close_fd(pidfd);
        std::lock_guard lock(state->mutex);
        state->result = std::move(exit);
        published = true;
        state->cv.notify_all();
      }
    }
    std::optional<std::chrono::steady_clock::time_point> stop_at;
    {
      std::lock_guard lock(state->mutex);
      stop_at = state->stop_reading_at;
    }
    if (stop_at && std::chrono::steady_clock::now() >= *stop_at) {
      for (auto& s : streams) close_fd(s.fd);
    }
    if (published && streams[0].fd < 0 && streams[1].fd < 0) break;

    std::array<pollfd, 4> fds{};
    nfds_t count = 0;
    for (const auto& s : streams) {
      if (s.fd >= 0) fds[count++] = {s.fd, POLLIN, 0};
    }
    if (!published && pidfd >= 0) fds[count++] = {pidfd, POLLIN, 0};
    fds[count++] = {state->wake_fd, POLLIN, 0};
    int timeout_ms = (!published && pidfd < 0) ? 20 : -1;
    const bool reading = streams[0].fd >= 0 || streams[1].fd >= 0;
    if (stop_at && reading) {
      timeout_ms = timeout_ms < 0 ? poll_ms_until(*stop_at) : std::min(timeout_ms, poll_ms_until(*stop_at));
    }
    if (::poll(fds.data(), count, timeout_ms) < 0 && errno != EINTR) {
      // Out of kernel memory or the like: keep going slowly rather than leave the child unreaped.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::uint64_t wakes = 0;
    while (::read(state->wake_fd, &wakes, sizeof wakes) < 0 && errno == EINTR) {
    }
    for (auto& s : streams) {
      if (s.fd >= 0) read_available(s, cap, !published);
    }
  }
  for (auto& s : streams) close_fd(s.fd);
  close_fd(pidfd);
  std::lock_guard lock(state->mutex);
  state->drained = true;
}

class PosixProcess final : public Process {
 public:
  PosixProcess(pid_t pid, int out_fd, int err_fd, int wake_fd, std::size_t cap)
      : pid_(pid), state_(make_state(wake_fd)), thread_(drain, pid, out_fd, err_fd, cap, state_) {}

  ~PosixProcess() override {
    if (!thread_.joinable()) return;  // detached
    {
      std::lock_guard lock(state_->mutex);
      // Kill the group even when the child is gone: whatever it left behind holds the pipes open.
      if (!state_->drained) ::kill(-pid_, SIGKILL);
      // What left the group is out of reach; its hold on the pipes ends our reading after the grace.
      state_->stop_reading_at = std::chrono::steady_clock::now() + kProcessOutputGrace;
    }
    const std::uint64_t one = 1;
    while (::write(state_->wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }

  int pid() const override { return pid_; }

  ProcessWait wait(std::optional<std::chrono::milliseconds> timeout, const CancelCheck& cancel) override {
    const auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout
                                  : std::chrono::steady_clock::time_point::max();
    for (;;) {
      // The cancel check runs outside the lock: it may be slow or take locks of its own.
      if (cancel && cancel()) {
        std::lock_guard lock(state_->mutex);
        return state_->result ? ProcessWait::Exited : ProcessWait::Cancelled;
      }
      std::unique_lock lock(state_->mutex);
      if (state_->result) return ProcessWait::Exited;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return ProcessWait::TimedOut;
      const auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(100));
      state_->cv.wait_for(lock, slice, [&] { return state_->result.has_value(); });
    }
  }

  std::optional<ProcessExit> result() const override {
    std::lock_guard lock(state_->mutex);
    return state_->result;
  }

  void stop() override {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->result) {
        // Reaped already; still end what it started, which may be keeping its output open.
        ::kill(-pid_, SIGKILL);
        return;
      }
    }
    ::kill(-pid_, SIGKILL);
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->result.has_value(); });
  }

  void detach() override {
    if (thread_.joinable()) thread_.detach();
  }

 private:
  static std::shared_ptr<ChildState> make_state(int wake_fd) {
    auto state = std::make_shared<ChildState>();
    state->wake_fd = wake_fd;
    return state;
  }

  pid_t pid_;
  std::shared_ptr<ChildState> state_;
  std::thread thread_;
};

std::string spawn_error(const std::string& program, int error) {
  return std::string(kProcessNotStarted) + program + ": " + std::strerror(error);
}

// Our environment with the requested variables set on top.
std::vector<std::string> child_environment(const ProcessSpec& spec) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto name = text.substr(0, text.find('='));
    const bool replaced = std::any_of(spec.env.begin(), spec.env.end(), [&](const auto& kv) { return kv.first == name; });
    if (!replaced) env.emplace_back(text);
  }
  for (const auto& [name, value] : spec.env) env.push_back(name + "=" + value);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

std::expected<std::unique_ptr<Process>, std::string> PosixProcessLauncher::start(const ProcessSpec& spec) {
  if (spec.program.empty()) return std::unexpected(spawn_error("\"\"", ENOENT));
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  // Close-on-exec, so that children started at the same moment from other threads never inherit them.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    const int error = errno;
    close_fd(out[0]);
    close_fd(out[1]);
    close_fd(err[0]);
    close_fd(err[1]);
    return std::unexpected(spawn_error(spec.program, error));
  }
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);
  ::fcntl(err[0], F_SETFL, O_NONBLOCK);
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    const int error = errno;
    for (int* fd : {&out[0], &out[1], &err[0], &err[1]}) close_fd(*fd);
    return std::unexpected(spawn_error(spec.program, error));
  }

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, err[1], STDERR_FILENO);
  if (spec.working_dir) posix_spawn_file_actions_addchdir_np(&setup.actions, spec.working_dir->c_str());
  // A group of its own, so that stop() reaches everything it starts; signals as a fresh program has them.
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigmask(&setup.attr, &mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);

  std::vector<std::string> args;
  args.reserve(spec.args.size() + 1);
  args.push_back(spec.program);
  args.insert(args.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> env = child_environment(spec);
  auto argv = pointers(args);
  auto envp = pointers(env);

  pid_t pid = -1;
  const bool has_path = spec.program.find('/') != std::string::npos;
  const int rc = has_path ? ::posix_spawn(&pid, spec.program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data())
                          : ::posix_spawnp(&pid, spec.program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  close_fd(out[1]);
  close_fd(err[1]);
  if (rc != 0) {
    close_fd(out[0]);
    close_fd(err[0]);
    ::close(wake_fd);
    return std::unexpected(spawn_error(spec.program, rc));
  }
  try {
    // From here the handle's state owns the eventfd.
    return std::make_unique<PosixProcess>(pid, out[0], err[0], wake_fd, spec.output_cap);
  } catch (const std::system_error& e) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    close_fd(out[0]);
    close_fd(err[0]);
    return std::unexpected(spawn_error(spec.program, e.code().value()));
  }
}

}  // namespace calvisk
