// The test peer that stands in for the CAD normalizer: started as
//   fake_cad_normalizer analyze --input <file> --output <folder> --options <json>
// it does what "mode" in the options says:
//   ok          writes cad-document.json and recognition-report.json, exits 0
//   fail        writes "\xEF\xBB\xBF bad input\n" (or "stderr", or the bytes of "stderr_hex") to standard
//               error, exits with "code" (3)
//   empty       exits 0 without writing anything
//   sleep       sleeps "ms" milliseconds (forever without), then does what ok does
//   flood       writes 1 MiB to standard output and to standard error, interleaved, then does what ok does
//   grandchild  starts a grandchild that records its pid in <folder>/grandchild.pid and sleeps; sleeps too,
//               "ms" milliseconds (then exits 0 without outputs) or forever
//   escape      starts a grandchild that leaves the process group (setsid), keeps standard output and
//               error open, records its pid in <folder>/escaped.pid and sleeps for ever; sleeps too,
//               "ms" milliseconds (then exits 0 without outputs) or forever
//   echo        does what ok does, with its whole argument vector as the report
// With "exclusive": true the run holds <folder>/running (created exclusively) while it works and fails
// with exit code 70 when another run holds it. Anything else, or a bad command line, exits 64.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

int write_outputs(const std::filesystem::path& input, const std::filesystem::path& output, const json& report) {
  write_file(output / "cad-document.json",
             json{{"source", input.filename().string()}, {"walls", json::array({json{{"id", "w1"}}})}}.dump());
  write_file(output / "recognition-report.json", report.dump());
  return 0;
}

void sleep_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() != 8 || args[1] != "analyze" || args[2] != "--input" || args[4] != "--output" ||
      args[6] != "--options") {
    return 64;
  }
  const std::filesystem::path input = args[3];
  const std::filesystem::path output = args[5];
  const json options = json::parse(args[7], nullptr, false);
  if (options.is_discarded()) return 64;
  const std::string mode = options.is_object() ? options.value("mode", std::string("ok")) : "ok";
  const json report{{"walls", 3}, {"rooms", 1}, {"mode", mode}};
  const bool exclusive = options.is_object() && options.value("exclusive", false);
  if (exclusive) {
    const int fd = ::open((output / "running").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) {
      write_all(2, "overlap", 7);
      return 70;
    }
    ::close(fd);
  }
  struct Release {
    bool on;
    std::filesystem::path file;
    ~Release() {
      if (on) std::filesystem::remove(file);
    }
  } release{exclusive, output / "running"};

  if (mode == "ok") return write_outputs(input, output, report);
  if (mode == "fail") {
    std::string text = options.value("stderr", std::string("\xEF\xBB\xBF bad input\n"));
    if (options.contains("stderr_hex")) {
      const std::string hex = options["stderr_hex"];
      text.clear();
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2) text.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    write_all(2, text.data(), text.size());
    return options.value("code", 3);
  }
  if (mode == "empty") return 0;
  if (mode == "sleep") {
    if (!options.contains("ms")) sleep_forever();
    std::this_thread::sleep_for(std::chrono::milliseconds(options["ms"].get<int>()));
    return write_outputs(input, output, report);
  }
  if (mode == "flood") {
    const std::string block(4096, 'x');
    for (int i = 0; i < 256; ++i) {
      write_all(1, block.data(), block.size());
      write_all(2, block.data(), block.size());
    }
    return write_outputs(input, output, report);
  }
  if (mode == "grandchild") {
    const pid_t child = ::fork();
    if (child == 0) {
      write_file(output / "grandchild.pid.tmp", std::to_string(::getpid()));
      std::filesystem::rename(output / "grandchild.pid.tmp", output / "grandchild.pid");
      sleep_forever();
    }
    if (!options.contains("ms")) sleep_forever();
    std::this_thread::sleep_for(std::chrono::milliseconds(options["ms"].get<int>()));
    return 0;
  }
  if (mode == "escape") {
    const pid_t child = ::fork();
    if (child == 0) {
      ::setsid();
      write_file(output / "escaped.pid.tmp", std::to_string(::getpid()));
      std::filesystem::rename(output / "escaped.pid.tmp", output / "escaped.pid");
      sleep_forever();
    }
    if (!options.contains("ms")) sleep_forever();
    std::this_thread::sleep_for(std::chrono::milliseconds(options["ms"].get<int>()));
    return 0;
  }
  if (mode == "echo") return write_outputs(input, output, json(args));
  return 64;
}
