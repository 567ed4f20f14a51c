#pragma once
// What both client drivers start the client's test build with: a child with the environment given (and,
// when asked, an open-files limit of its own), whose standard output is read line by line as it comes,
// and the pages' reports among those lines.
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace calvisk::e2e {

struct ChildRun {
  int status = -1;
  std::vector<std::string> lines;  // standard output
  bool timed_out = false;
};

struct ChildOptions {
  std::vector<std::string> env;
  // Set as the child's soft and hard RLIMIT_NOFILE before it starts.
  std::optional<rlim_t> open_files;
  // A bound against a hang only.
  std::chrono::seconds give_up{240};
  // Called with the child's process id and each line of its standard output as it comes, before the
  // next is read: the driver may act while the client runs (and the client waits meanwhile if it must).
  std::function<void(pid_t child, const std::string& line)> on_line;
};

// Runs the program and reads its standard output until it ends.
ChildRun run_child(const std::string& program, const ChildOptions& options);

// The environment of the client's test build: a temporary HOME with its XDG folders, the config, the
// artifact folder, and the display variables of the driver's own.
std::vector<std::string> client_environment(const std::filesystem::path& home, const nlohmann::json& config,
                                            const std::filesystem::path& artifacts);

// The report in a line of the client's standard output ("CLIENT-E2E-REPORT <json>"); nullopt for other lines.
std::optional<nlohmann::json> report_of(const std::string& line);

// Every report of `phase` among the lines, in order.
std::vector<nlohmann::json> reports_of(const std::vector<std::string>& lines, std::string_view phase);

// The resident memory of a process in KiB (VmRSS of /proc/<pid>/status); 0 when it cannot be read.
std::size_t resident_kib(pid_t pid);

}  // namespace calvisk::e2e
