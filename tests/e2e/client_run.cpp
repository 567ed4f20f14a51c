/*
 * Starts the client's test build as a child process with a pipe on its standard output, splits
 * what arrives into lines and hands each to the caller's callback as it comes, and picks the
 * pages' reports out of those lines afterwards. Once the fork is made, run_child reads until the
 * pipe closes or the give-up time passes, then waits for the child. The child's whole environment
 * is what client_environment builds, so only the listed display variables and PATH pass from the
 * driver. resident_kib can read a still-running child, for instance from the line callback.
 */
#include "e2e/client_run.hpp"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace calvisk::e2e {

ChildRun run_child(const std::string& program, const ChildOptions& options) {
  ChildRun run;
  int out[2];
  // When the pipe cannot be made nothing is started, and the run comes back with status -1 and no
  // lines.
  if (pipe(out) != 0) return run;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    if (options.open_files) {
      const rlimit limit{*options.open_files, *options.open_files};
      // Exit code 126 tells a limit that could not be set apart from a failed exec, which exits
      // 127.
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
    }
    std::vector<char*> envp;
    for (const auto& e : options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    execve(program.c_str(), argv, envp.data());
    _exit(127);
  }
  close(out[1]);
  std::string pending;
  const auto give_up = std::chrono::steady_clock::now() + options.give_up;
  for (;;) {
    pollfd fd{out[0], POLLIN, 0};
    // Waiting at most one second per poll lets the give-up time be checked even while the child
    // prints nothing.
    const int ready = poll(&fd, 1, 1000);
    if (std::chrono::steady_clock::now() > give_up) {
      run.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    if (ready <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    // End of file (every writer closed) or a read error ends reading; a last part without a
    // newline is not kept as a line.
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      run.lines.push_back(pending.substr(0, end));
      pending.erase(0, end + 1);
      if (options.on_line) options.on_line(pid, run.lines.back());
    }
  }
  close(out[0]);
  // After a SIGKILL this collects the signalled status, so no zombie is left behind.
  waitpid(pid, &run.status, 0);
  return run;
}

std::vector<std::string> client_environment(const std::filesystem::path& home, const nlohmann::json& config,
                                            const std::filesystem::path& artifacts) {
  std::vector<std::string> env = {
      "HOME=" + home.string(),
      "XDG_CONFIG_HOME=" + (home / ".config").string(),
      "XDG_DATA_HOME=" + (home / ".local" / "share").string(),
      "XDG_CACHE_HOME=" + (home / ".cache").string(),
      "TMPDIR=" + home.string(),
      "CALVISK_E2E_CONFIG=" + config.dump(),
      "CALVISK_E2E_ARTIFACTS=" + artifacts.string(),
  };
  for (const char* name : {"DISPLAY", "XAUTHORITY", "LIBGL_ALWAYS_SOFTWARE", "WEBKIT_DISABLE_COMPOSITING_MODE",
                           "NO_AT_BRIDGE", "GDK_BACKEND", "PATH"}) {
    if (const char* value = getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

std::optional<nlohmann::json> report_of(const std::string& line) {
  constexpr std::string_view kPrefix = "CLIENT-E2E-REPORT ";
  if (!line.starts_with(kPrefix)) return std::nullopt;
  // With exceptions off, malformed JSON gives a discarded value instead of throwing; reports_of
  // drops it through its is_object test.
  return nlohmann::json::parse(line.substr(kPrefix.size()), nullptr, false);
}

std::vector<nlohmann::json> reports_of(const std::vector<std::string>& lines, std::string_view phase) {
  std::vector<nlohmann::json> found;
  for (const auto& line : lines) {
    auto report = report_of(line);
    if (report && report->is_object() && report->value("phase", "") == phase) found.push_back(std::move(*report));
  }
  return found;
}

std::size_t resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // For "VmRSS:     12345 kB", strtoull skips the spaces and stops at " kB", giving 12345.
    if (line.starts_with("VmRSS:")) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

}  // namespace calvisk::e2e
