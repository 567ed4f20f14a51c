// The installer download at full size: a 1 GiB installer from a loopback host, streamed to disk, hashed
// as it arrives and verified, with progress events; and how soon a cancel ends a running download.
//
//   bench_updates --serve [MiB]            print the installer's URL, then serve it until killed
//   bench_updates --download URL SHA256    download it as the client would; prints seconds=<s>
//                                          rss_growth_mib=<m> events=<n> verified=<bool>
//   bench_updates --cancel [runs]          cancel downloads mid-body and while waiting for the response;
//                                          prints body_median_ms=... body_max_ms=... response_median_ms=...
//                                          response_max_ms=...
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake/fake_folders.hpp"
#include "support/installer_host.hpp"
#include "support/test_tls.hpp"
#include "updates/update_download.hpp"
#include "updates/update_state.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kMiB = 1024 * 1024;

long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

nlohmann::json manifest(const std::string& url, const std::string& sha256) {
  nlohmann::json m = {{"updateAvailable", true}, {"downloadMode", "internal"}, {"downloadUrl", url}};
  if (!sha256.empty()) m["packageSha256"] = sha256;
  return m;
}

void serve_installer(calvisk::test::InstallerHost& host, std::uint64_t mib, std::string path = "/setup.exe") {
  const std::string head = calvisk::test::pe_installer(calvisk::test::kMachineX64, 4096);
  host.serve(path, {.body = head, .filler = mib * kMiB - head.size(), .piece = 256 * 1024});
}

int download(const std::string& url, const std::string& sha256) {
  const auto folder = calvisk::test::make_temp_folder("calvisk-bench-updates");
  calvisk::FakeFolders folders(folder);
  calvisk::UpdateState state;
  state.store_manifest(manifest(url, sha256));
  std::atomic<int> events{0};
  calvisk::UpdateDownloadServices services;
  services.folders = &folders;
  services.emit_progress = [&events](const nlohmann::json&) { ++events; };

  const long idle_kib = status_kib("VmRSS");
  reset_peak_rss();
  const auto started = Clock::now();
  auto answer = calvisk::client_update_download(state, services, "primary", "update-bench-1");
  const std::chrono::duration<double> seconds = Clock::now() - started;
  const long peak_kib = std::max(status_kib("VmHWM"), status_kib("VmRSS"));
  std::filesystem::remove_all(folder);
  if (!answer) {
    std::cerr << "download failed: " << answer.error() << "\n";
    return 1;
  }
  std::printf("seconds=%.3f rss_growth_mib=%.1f events=%d verified=%s bytes=%llu\n", seconds.count(),
              static_cast<double>(std::max(0L, peak_kib - idle_kib)) / 1024.0, events.load(),
              (*answer)["hashVerified"].get<bool>() ? "true" : "false",
              static_cast<unsigned long long>((*answer)["size"].get<std::uint64_t>()));
  return 0;
}

// Milliseconds from the cancel to the answer, for one download that the host holds at `path`.
double cancel_once(calvisk::test::InstallerHost& host, const std::string& path, int pauses_before) {
  const auto folder = calvisk::test::make_temp_folder("calvisk-bench-cancel");
  calvisk::FakeFolders folders(folder);
  calvisk::UpdateState state;
  state.store_manifest(manifest(host.url(path), ""));
  calvisk::UpdateDownloadServices services;
  services.folders = &folders;
  auto running = std::async(std::launch::async, [&] {
    auto answer = calvisk::client_update_download(state, services, "primary", "update-bench-2");
    return std::make_pair(Clock::now(), answer);
  });
  host.wait_for_pauses(pauses_before + 1);
  std::this_thread::sleep_for(20ms);  // well inside the wait
  const auto cancelled = Clock::now();
  calvisk::client_update_cancel(state, "update-bench-2");
  auto [answered, answer] = running.get();
  std::filesystem::remove_all(folder);
  if (answer || answer.error() != "UPDATE_CANCELLED") std::cerr << "unexpected answer\n";
  return std::chrono::duration<double, std::milli>(answered - cancelled).count();
}

int cancel(int runs) {
  calvisk::test::InstallerHost host;
  const std::string head = calvisk::test::pe_installer(calvisk::test::kMachineX64, 4096);
  host.serve("/body.exe", {.body = head, .filler = 8 * kMiB, .pause_at = 1 * kMiB, .pause_for = 500ms});
  host.serve("/response.exe", {.body = head, .wait_before_headers = 500ms});
  std::vector<double> body, response;
  int pauses = 0;
  for (int i = 0; i < runs; ++i) {
    body.push_back(cancel_once(host, "/body.exe", pauses++));
    response.push_back(cancel_once(host, "/response.exe", pauses++));
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("body_median_ms=%.1f body_max_ms=%.1f response_median_ms=%.1f response_max_ms=%.1f\n", median(body),
              *std::max_element(body.begin(), body.end()), median(response),
              *std::max_element(response.begin(), response.end()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--serve") {
    calvisk::test::InstallerHost host;
    serve_installer(host, argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024);
    std::printf("%s\n", host.url("/setup.exe").c_str());
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (mode == "--download" && argc == 4) return download(argv[2], argv[3]);
  if (mode == "--cancel") return cancel(argc > 2 ? std::atoi(argv[2]) : 20);
  std::cerr << "usage: bench_updates --serve [MiB] | --download URL SHA256 | --cancel [runs]\n";
  return 2;
}
