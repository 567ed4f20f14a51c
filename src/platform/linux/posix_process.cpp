#include "platform/linux/posix_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/linux/open_files_limit.hpp"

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

// The candidates for the program: itself when it names a path, else each folder of PATH in turn.
std::vector<std::string> exec_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  const std::string_view folders = path != nullptr ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t colon = folders.find(':', from);
    const std::string_view folder = folders.substr(from, colon == std::string_view::npos ? colon : colon - from);
    out.push_back(folder.empty() ? program : std::string(folder) + "/" + program);  // empty: the current folder
    if (colon == std::string_view::npos) break;
    from = colon + 1;
  }
  return out;
}

// What the child needs, made before the start: the child runs in our memory until its exec, beside our
// other threads, so it may not allocate, take a lock or write anything of ours but its report; it only
// makes system calls on what is prepared here.
struct PreparedChild {
  explicit PreparedChild(const ChildPlan& plan)
      : arg_strings(plan.argv), env_strings(plan.env), candidates(exec_candidates(plan.program)) {
    argv = pointers(arg_strings);
    envp = pointers(env_strings);
    for (const auto& candidate : candidates) paths.push_back(candidate.c_str());
    for (const auto& [from, to] : plan.fds) {
      if (to > STDERR_FILENO) kept.push_back(to);
    }
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  }
  // The pointers point into the strings, which therefore stay where they are.
  PreparedChild(const PreparedChild&) = delete;
  PreparedChild& operator=(const PreparedChild&) = delete;

  std::vector<std::string> arg_strings;
  std::vector<std::string> env_strings;
  std::vector<std::string> candidates;  // the paths to try in turn, as execvp would
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::vector<const char*> paths;
  std::vector<int> kept;  // the descriptors above 2 the program gets, ascending
};

// The fallback of close_others for kernels without close_range: closes what /proc/self/fd lists. Closing
// while the listing goes on is sound, as the kernel lists descriptors by number. Returns 0 or the errno.
int close_listed_others(const std::vector<int>& kept) noexcept {
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return errno;
  alignas(dirent64) char buffer[2048];
  for (;;) {
    const ssize_t n = ::getdents64(dir, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : 0;
      ::close(dir);
      return error;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      int fd = 0;
      const char* digit = entry->d_name;
      for (; *digit >= '0' && *digit <= '9' && fd < (1 << 26); ++digit) fd = fd * 10 + (*digit - '0');
      if (*digit != '\0' || digit == entry->d_name) continue;  // "." and ".."
      if (fd > STDERR_FILENO && fd != dir && !std::binary_search(kept.begin(), kept.end(), fd)) ::close(fd);
    }
  }
}

// Closes every descriptor above 2 but `kept` (ascending, all above 2): whatever a library of ours opened
// without close-on-exec, and the close-on-exec ones too, which the exec would close anyway. Returns 0 or the
// errno.
int close_others(const std::vector<int>& kept) noexcept {
  unsigned first = STDERR_FILENO + 1;
  for (const int fd : kept) {
    const auto upto = static_cast<unsigned>(fd);
    if (upto > first && ::close_range(first, upto - 1, 0) != 0) return close_listed_others(kept);
    first = upto + 1;
  }
  if (::close_range(first, ~0U, 0) != 0) return close_listed_others(kept);
  return 0;
}

// The child's report to the parent: the memory is shared until the exec, and the parent reads it once the
// child has either exec'd or ended.
[[noreturn]] void child_failed(volatile int* report, int error) {
  *report = error != 0 ? error : EIO;
  ::_exit(127);
}

// The child's side, from the vfork to the exec: system calls only, on our stack and in our memory. Signals
// arrive blocked from the parent and stay so until every handler is back at its default, so no handler of
// ours runs in the child.
[[noreturn]] void become_program(const ChildPlan& plan, const PreparedChild& prepared, volatile int* report) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    (void)::sigaction(sig, &default_action, nullptr);  // refused for the C library's own, which is fine
  }
  if ((plan.new_session ? ::setsid() : ::setpgid(0, 0)) < 0) child_failed(report, errno);
  if (plan.null_stdin) {
    const int fd = ::open("/dev/null", O_RDONLY);
    if (fd < 0) child_failed(report, errno);
    if (fd != STDIN_FILENO) {
      if (::dup2(fd, STDIN_FILENO) < 0) child_failed(report, errno);
      ::close(fd);
    }
  }
  for (const auto& [from, to] : plan.fds) {
    if (from == to) {
      const int flags = ::fcntl(from, F_GETFD);
      if (flags < 0 || ::fcntl(from, F_SETFD, flags & ~FD_CLOEXEC) < 0) child_failed(report, errno);
    } else if (::dup2(from, to) < 0) {
      child_failed(report, errno);
    }
  }
  if (const int error = close_others(prepared.kept); error != 0) child_failed(report, error);
  if (plan.working_dir && ::chdir(plan.working_dir->c_str()) != 0) child_failed(report, errno);
  restore_open_files_limit_for_exec();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // The PATH walk of execvp: a folder without the program, or one we may not search, passes to the next;
  // a program found that cannot run ends the walk, ENOEXEC included. EACCES wins over a later "not found".
  bool denied = false;
  int error = ENOENT;
  for (const char* path : prepared.paths) {
    ::execve(path, prepared.argv.data(), prepared.envp.data());
    error = errno;
    if (error == EACCES) {
      denied = true;
    } else if (error != ENOENT && error != ESTALE && error != ENOTDIR && error != ENODEV && error != ETIMEDOUT) {
      child_failed(report, error);
    }
  }
  child_failed(report, denied ? EACCES : error);
}

// Kept apart so that nothing of the caller's frame lives across the vfork: the child runs on from here on
// our stack until its exec, and must never return into it.
[[gnu::noinline]] pid_t vfork_program(const ChildPlan& plan, const PreparedChild& prepared, volatile int* report) {
  const pid_t pid = ::vfork();
  if (pid == 0) become_program(plan, prepared, report);
  return pid;
}

}  // namespace

// A child is started by vfork and exec rather than posix_spawn, which has no way to set a resource limit in
// the child: the limits must be put back between the two, in the child itself. Lowering them around a spawn
// in the parent would reach every thread's children at that moment, and limiting the child after the spawn
// races its exec. vfork rather than fork: a fork copies the client's page tables and leaves every page
// copy-on-write, so that a start costs in proportion to the client's memory and the client's next pass over
// it faults on every page. Until its exec the child runs in our memory while this thread waits; it writes
// the failed step's errno there, so a program that cannot run is the error here, as with posix_spawn, and not
// a child that ends at once.
std::expected<int, int> start_child(const ChildPlan& plan) {
  const PreparedChild prepared(plan);
  volatile int report = 0;
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t pid = vfork_program(plan, prepared, &report);
  const int start_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) return std::unexpected(start_error);
  const int error = report;
  if (error == 0) return pid;
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(error);
}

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

  ChildPlan plan;
  plan.program = spec.program;
  plan.argv.reserve(spec.args.size() + 1);
  plan.argv.push_back(spec.program);
  plan.argv.insert(plan.argv.end(), spec.args.begin(), spec.args.end());
  plan.env = child_environment(spec);
  plan.null_stdin = true;
  plan.fds = {{out[1], STDOUT_FILENO}, {err[1], STDERR_FILENO}};
  plan.working_dir = spec.working_dir;
  // A process group of its own (the plan's default), so that stop() reaches everything it starts.
  const auto started = start_child(plan);
  close_fd(out[1]);
  close_fd(err[1]);
  if (!started) {
    close_fd(out[0]);
    close_fd(err[0]);
    ::close(wake_fd);
    return std::unexpected(spawn_error(spec.program, started.error()));
  }
  const pid_t pid = *started;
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
