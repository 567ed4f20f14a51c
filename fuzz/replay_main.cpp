// Runs a fuzz harness over files and folders of inputs without a fuzzing engine, so that every corpus
// (past findings included) is replayed by the ordinary test run under the sanitizers.
//
// Each input has a time limit (FUZZ_REPLAY_SECONDS, default 10 seconds): the corpora keep worst cases of
// the walks over outside data, and a walk that turns exponential or quadratic again never finishes one
// of them in time. The limit is generous for the sanitizer build, where a sound input takes milliseconds.
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

constexpr double kDefaultSecondsPerInput = 10.0;

// The input being replayed, for the alarm's message (written only outside the handler).
char g_current[4096];
std::size_t g_current_size = 0;

extern "C" void on_time_limit(int) {
  constexpr char kHead[] = "fuzz replay: input exceeded its time limit: ";
  (void)!::write(STDERR_FILENO, kHead, sizeof kHead - 1);
  (void)!::write(STDERR_FILENO, g_current, g_current_size);
  (void)!::write(STDERR_FILENO, "\n", 1);
  ::_exit(1);
}

double seconds_per_input() {
  const char* text = std::getenv("FUZZ_REPLAY_SECONDS");
  if (text == nullptr || *text == '\0') return kDefaultSecondsPerInput;
  char* end = nullptr;
  const double seconds = std::strtod(text, &end);
  return (end != text && *end == '\0' && seconds > 0) ? seconds : kDefaultSecondsPerInput;
}

void arm(double seconds) {
  itimerval timer{};
  timer.it_value.tv_sec = static_cast<time_t>(seconds);
  timer.it_value.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(timer.it_value.tv_sec)) * 1e6);
  ::setitimer(ITIMER_REAL, &timer, nullptr);
}

int replay(const std::filesystem::path& file, double limit) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::uint8_t> input(bytes.begin(), bytes.end());  // its own allocation, so overreads are seen
  const std::string name = file.string();
  g_current_size = std::min(name.size(), sizeof g_current);
  std::memcpy(g_current, name.data(), g_current_size);
  arm(limit);
  LLVMFuzzerTestOneInput(input.data(), input.size());
  arm(0);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  const double limit = seconds_per_input();
  struct sigaction action {};
  action.sa_handler = on_time_limit;
  ::sigaction(SIGALRM, &action, nullptr);
  int count = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path path = argv[i];
    if (std::filesystem::is_directory(path)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
        if (entry.is_regular_file()) count += replay(entry.path(), limit);
      }
    } else {
      count += replay(path, limit);
    }
  }
  if (count == 0) {
    std::fprintf(stderr, "no inputs to replay\n");
    return 1;
  }
  std::printf("replayed %d inputs\n", count);
  return 0;
}
