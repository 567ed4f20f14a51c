/*
 * Drives the preloaded trace library from the test side: the test binary re-executes itself, or
 * runs any program, with the library in LD_PRELOAD and the trace settings in environment
 * variables, then reads back the tab-separated log the library appends to. A ScenarioRunner
 * registered at static initialization catches the re-executed child before any test runs, loads
 * its arguments file, calls the library's begin hook and exits with the scenario's result. Rules
 * from fail and kill_at accumulate as text and reach only children spawned after they are armed.
 * Recorded events are parsed from the log and searched for ordered steps with fnmatch.
 */
#include "support/file_trace.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "support/test_tls.hpp"

// The parent's environment, which spawn copies into the child's with the trace variables replaced.
extern char** environ;

namespace calvisk::test {
namespace {

namespace fs = std::filesystem;

// Root, log, fail and active are read by the preload library's constructor; scenario and args are
// read by ScenarioRunner in the child.
constexpr const char* kScenarioVar = "CALVISK_FILE_TRACE_SCENARIO";
constexpr const char* kArgsVar = "CALVISK_FILE_TRACE_ARGS";  // a file: one escaped argument a line
constexpr const char* kRootVar = "CALVISK_FILE_TRACE_ROOT";
constexpr const char* kLogVar = "CALVISK_FILE_TRACE_LOG";
constexpr const char* kFailVar = "CALVISK_FILE_TRACE_FAIL";
constexpr const char* kActiveVar = "CALVISK_FILE_TRACE_ACTIVE";

// The preload library's own names for the operations.
constexpr std::pair<FileOp, std::string_view> kOpNames[] = {
    {FileOp::Open, "open"},   {FileOp::Write, "write"},   {FileOp::Sync, "fsync"},   {FileOp::DataSync, "fdatasync"},
    {FileOp::Close, "close"}, {FileOp::Rename, "rename"}, {FileOp::Link, "link"},    {FileOp::Unlink, "unlink"},
};

// A function-local static, so TracedScenario objects at namespace scope in other translation units
// can register whatever the order of static initialization.
std::map<std::string, ScenarioFn>& registry() {
  static std::map<std::string, ScenarioFn> scenarios;
  return scenarios;
}

// Percent-encodes only %, tab and newline, the same three characters the preload library escapes,
// so one argument fits on one line; "a\tb" becomes "a%09b".
std::string escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '%' || c == '\t' || c == '\n') {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      out += hex;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Reverses escape: "a%09b" gives "a\tb", while a '%' with fewer than two characters after it is
// kept as it is.
std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Empty fields are kept, so "a\t\tb" gives three parts and "" gives one; events() needs this to
// count nine fields when the new name is empty.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    parts.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the scenario named in the environment, in the child, once the test program's main has started
// (so that every scenario is registered), and ends the child with its result.
class ScenarioRunner : public ::testing::Environment {
 public:
  // In an ordinary test run the variable is unset and this returns at once; only a child started
  // by FileTrace::start goes on. Exit code 126 reports an unknown scenario name, 125 a missing
  // preload library.
  void SetUp() override {
    const char* name = std::getenv(kScenarioVar);
    if (!name) return;
    const auto found = registry().find(name);
    if (found == registry().end()) {
      std::fprintf(stderr, "file trace: no scenario named %s\n", name);
      std::fflush(stderr);
      ::_exit(126);
    }
    Args args;
    if (const char* file = std::getenv(kArgsVar)) {
      std::istringstream lines(read_file(file));
      for (std::string line; std::getline(lines, line);) args.push_back(unescape(line));
    }
    // The hook is found in the default scope only when LD_PRELOAD really loaded the library; it is
    // called after the arguments file is read, so that read stays out of the trace.
    auto begin = reinterpret_cast<void (*)()>(::dlsym(RTLD_DEFAULT, "calvisk_file_trace_begin"));
    if (!begin) {
      std::fprintf(stderr, "file trace: the trace library is not loaded\n");
      std::fflush(stderr);
      ::_exit(125);
    }
    const fs::path root = std::getenv(kRootVar);
    begin();
    const int code = found->second(root, args);
    // The child ends with _exit, so no test and no static destructor runs in it; stdio is flushed
    // by hand because _exit does not flush it.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
  }
};

// gtest calls SetUp inside RUN_ALL_TESTS, when every namespace-scope TracedScenario already
// exists; gtest owns the pointer.
[[maybe_unused]] ::testing::Environment* const runner = ::testing::AddGlobalTestEnvironment(new ScenarioRunner);

// Renders the access mode plus a fixed set of bits, e.g. O_WRONLY|O_CREAT|O_EXCL; any other bits
// are left out of the text.
std::string flags_text(int flags) {
  std::string out;
  switch (flags & O_ACCMODE) {
    case O_RDONLY: out = "O_RDONLY"; break;
    case O_WRONLY: out = "O_WRONLY"; break;
    default: out = "O_RDWR"; break;
  }
  const std::pair<int, const char*> named[] = {{O_CREAT, "O_CREAT"},         {O_EXCL, "O_EXCL"},
                                               {O_TRUNC, "O_TRUNC"},         {O_APPEND, "O_APPEND"},
                                               {O_DIRECTORY, "O_DIRECTORY"}, {O_CLOEXEC, "O_CLOEXEC"},
                                               {O_NOFOLLOW, "O_NOFOLLOW"}};
  for (const auto& [bit, name] : named) {
    if (flags & bit) out += std::string("|") + name;
  }
  return out;
}

// One rule line in the library's format: op, pattern, nth and action; the action is an errno for
// fail and -1 for kill_at.
std::string rule_action(FileOp op, const std::string& pattern, int nth, int action) {
  return std::string(to_string(op)) + "\t" + pattern + "\t" + std::to_string(nth) + "\t" + std::to_string(action) +
         "\n";
}

}  // namespace

// An op missing from the table gives "?".
std::string_view to_string(FileOp op) {
  for (const auto& [known, name] : kOpNames) {
    if (known == op) return name;
  }
  return "?";
}

// A killed event returns before the errno and injected markers, since its error is 0 and the call
// never ran.
std::string FileEvent::describe() const {
  std::string out = std::string(to_string(op)) + " " + path;
  if (!to.empty()) out += " -> " + to;
  if (op == FileOp::Open) out += " " + flags_text(flags);
  if (op == FileOp::Write) out += " " + std::to_string(bytes) + " bytes";
  out += " = " + std::to_string(result);
  if (killed()) return out + " (killed before the call)";
  if (error != 0) out += std::string(" ") + std::strerror(error);
  if (injected) out += " (injected)";
  return out;
}

// A duplicate name throws during static initialization, which terminates the program before any
// test runs.
TracedScenario::TracedScenario(std::string name, ScenarioFn fn) : name_(std::move(name)) {
  if (!registry().emplace(name_, std::move(fn)).second) {
    throw std::logic_error("file trace: two scenarios named " + name_);
  }
}

// ---- TracedChild ----

TracedChild::TracedChild(TracedChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), output_(std::move(other.output_)) {}

// A moved-from object holds pid -1 and does nothing here.
TracedChild::~TracedChild() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

void TracedChild::kill(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
}

// waitpid is retried on EINTR; clearing pid_ makes a second wait return a default TracedExit and
// stops the destructor from killing a reaped pid.
TracedExit TracedChild::wait() {
  TracedExit exit;
  if (pid_ <= 0) return exit;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  if (WIFEXITED(status)) exit.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
  exit.output = read_file(output_);
  return exit;
}

// ---- FileTrace ----

FileTrace::FileTrace() : folder_(make_temp_folder("calvisk-trace")) {
  // The log exists, empty, before any child runs, so events() on a fresh trace returns nothing.
  root_ = folder_ / "root";
  log_ = folder_ / "trace.log";
  fs::create_directory(root_);
  std::ofstream(log_, std::ios::binary).flush();
}

FileTrace::~FileTrace() {
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

// Rules only append; each one arms separately until clear_rules. They are copied into the
// environment at spawn, so arming after start does not reach that child.
void FileTrace::fail(FileOp op, std::string pattern, int error, int nth) {
  rules_ += rule_action(op, pattern, nth, error);
}

void FileTrace::kill_at(FileOp op, std::string pattern, int nth) { rules_ += rule_action(op, pattern, nth, -1); }

void FileTrace::clear_rules() { rules_.clear(); }

// An inherited LD_PRELOAD is appended after the trace library, the sanitizer's link-order switch
// is placed after any inherited sanitizer options, and inherited trace variables are dropped so
// only this trace's settings apply.
TracedChild FileTrace::spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  // The counter gives each child its own output file.
  const fs::path output = folder_ / ("child-" + std::to_string(++children_) + ".out");

  std::vector<std::string> env;
  std::string preload = CALVISK_FILE_TRACE_LIBRARY;
  std::string asan = "verify_asan_link_order=0";
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text = *entry;
    const auto name = text.substr(0, text.find('='));
    if (name == "LD_PRELOAD") {
      preload += ":" + std::string(text.substr(name.size() + 1));
    } else if (name == "ASAN_OPTIONS") {
      asan = std::string(text.substr(name.size() + 1)) + ":" + asan;
    } else if (!name.starts_with("CALVISK_FILE_TRACE_")) {
      env.emplace_back(text);
    }
  }
  env.push_back("LD_PRELOAD=" + preload);
  env.push_back("ASAN_OPTIONS=" + asan);
  env.push_back(std::string(kRootVar) + "=" + root_.string());
  env.push_back(std::string(kLogVar) + "=" + log_.string());
  // Without rules the variable is absent and the library parses none.
  if (!rules_.empty()) env.push_back(std::string(kFailVar) + "=" + rules_);
  env.insert(env.end(), extra_env.begin(), extra_env.end());

  std::vector<char*> argv_pointers;
  for (const auto& arg : argv) argv_pointers.push_back(const_cast<char*>(arg.c_str()));
  argv_pointers.push_back(nullptr);
  std::vector<char*> env_pointers;
  for (const auto& entry : env) env_pointers.push_back(const_cast<char*>(entry.c_str()));
  env_pointers.push_back(nullptr);

  // The child reads /dev/null; stdout goes to its output file and stderr is duplicated onto it, so
  // TracedExit::output holds both, interleaved.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  // posix_spawnp searches PATH for argv[0] and returns an error number instead of setting errno,
  // hence strerror(spawned).
  const int spawned = ::posix_spawnp(&pid, argv_pointers[0], &actions, nullptr, argv_pointers.data(),
                                     env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("file trace: cannot start " + argv[0] + ": " + std::strerror(spawned));
  return TracedChild(pid, output);
}

TracedChild FileTrace::start(const TracedScenario& scenario, Args args) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (!test) throw std::logic_error("file trace: scenarios run from inside a test");
  // The child runs this same test program, filtered to the current test; the scenario runs (and the
  // child ends) before any test does.
  const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  // Arguments go through a file: the environment caps the length of one entry.
  const fs::path args_file = folder_ / ("args-" + std::to_string(children_ + 1));
  {
    // Numbered children_ + 1, the number spawn is about to take with its pre-increment.
    std::ofstream out(args_file, std::ios::binary);
    for (const auto& arg : args) out << escape(arg) << "\n";
  }
  // /proc/self/exe resolves to the running test binary.
  return spawn({fs::read_symlink("/proc/self/exe").string(), filter},
               {std::string(kScenarioVar) + "=" + scenario.name(), std::string(kArgsVar) + "=" + args_file.string()});
}

TracedExit FileTrace::run(const TracedScenario& scenario, Args args) {
  return start(scenario, std::move(args)).wait();
}

TracedExit FileTrace::run_program(const std::vector<std::string>& argv) {
  // A program that never calls the begin hook is traced from its first call through the active
  // variable.
  return spawn(argv, {std::string(kActiveVar) + "=1"}).wait();
}

// Lines without exactly nine tab-separated fields are skipped; an op name missing from the table
// leaves op at its default, Open.
std::vector<FileEvent> FileTrace::events() const {
  std::vector<FileEvent> events;
  std::istringstream lines(read_file(log_));
  std::string line;
  while (std::getline(lines, line)) {
    const auto fields = split(line, '\t');
    if (fields.size() != 9) continue;
    FileEvent event;
    event.pid = std::stoi(fields[0]);
    for (const auto& [op, name] : kOpNames) {
      if (name == fields[1]) event.op = op;
    }
    event.result = std::stol(fields[2]);
    event.error = std::stoi(fields[3]);
    event.injected = fields[4] == "1";
    event.flags = std::stoi(fields[5]);
    event.bytes = std::stoull(fields[6]);
    event.path = unescape(fields[7]);
    event.to = unescape(fields[8]);
    events.push_back(std::move(event));
  }
  return events;
}

// Truncates the log; children open it with O_APPEND, so a child still running keeps writing at the
// new end.
void FileTrace::clear_events() { std::ofstream(log_, std::ios::binary | std::ios::trunc).flush(); }

// ---- reading a trace ----

std::vector<FileEvent> events_on(const std::vector<FileEvent>& events, const fs::path& path) {
  // Compares whole strings, not patterns, so `path` must be in the absolute form the log records.
  std::vector<FileEvent> out;
  for (const auto& event : events) {
    if (event.path == path.string() || event.to == path.string()) out.push_back(event);
  }
  return out;
}

// A failed event never matches a step, injected failures and kills included; step.to selects the
// new name. fnmatch with flags 0 lets '*' cross '/'.
std::optional<std::size_t> find_step(const std::vector<FileEvent>& events, const Step& step, std::size_t from) {
  for (std::size_t i = from; i < events.size(); ++i) {
    const FileEvent& event = events[i];
    const std::string& name = step.to ? event.to : event.path;
    if (event.op == step.op && !event.failed() && ::fnmatch(step.pattern.c_str(), name.c_str(), 0) == 0) return i;
  }
  return std::nullopt;
}

// Greedy: each step takes the earliest match after the previous one; steps open, fsync, rename
// over events open, rename, fsync, rename match at 0, 2 and 3.
bool in_order(const std::vector<FileEvent>& events, const std::vector<Step>& steps) {
  std::size_t from = 0;
  for (const Step& step : steps) {
    const auto at = find_step(events, step, from);
    if (!at) return false;
    from = *at + 1;
  }
  return true;
}

std::string describe(const std::vector<FileEvent>& events) {
  std::string out;
  for (const auto& event : events) out += "  " + event.describe() + "\n";
  return out;
}

}  // namespace calvisk::test
