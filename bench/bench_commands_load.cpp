// Commands under load, through the real dispatcher and real loopback HTTP: with FLOOD calls of
// create_video_generation_task pending on a host that accepts and never answers, how long a call of
// another kind (client_status, to the account service, which answers at once) takes to answer, how late
// a heartbeat round that falls due reaches the account service, and the process's peak threads and RSS.
//
// Usage: bench_commands_load FLOOD
// Prints one line: flood=N call_s=... heartbeat_late_s=... peak_threads=... peak_rss_mib=...; a time that
// did not come within the limit is printed as -1.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "bench_measure.hpp"
#include "platform/fake/temp_home.hpp"
#include "platform/linux/key_file_protection.hpp"
#include "platform/linux/xdg_folders.hpp"
#include "session/session_store.hpp"
#include "shell/dispatcher.hpp"
#include "shell/startup.hpp"
#include "support/account_service.hpp"
#include "support/test_server.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Longer than the provider call's own 60 s limit: the first calls of an old-style flood may time out and
// let a few more through, but a call queued behind thousands does not come.
constexpr auto kGiveUp = 75s;

long threads_now() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::strtol(line.c_str() + 8, nullptr, 10);
  }
  return 0;
}

// Samples the thread count until stopped; keeps the largest.
class ThreadPeak {
 public:
  ThreadPeak() : sampler_([this] {
    while (!stop_) {
      peak_ = std::max(peak_.load(), threads_now() - 1);  // not counting the sampler itself
      std::this_thread::sleep_for(5ms);
    }
  }) {}
  ~ThreadPeak() {
    stop_ = true;
    sampler_.join();
  }
  long peak() const { return peak_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread sampler_;
};

struct Answer {
  std::atomic<bool> done{false};
  std::atomic<bool> ok{false};
};

std::shared_ptr<Answer> send(const calvisk::CommandServices& services, std::string command, json args) {
  auto answer = std::make_shared<Answer>();
  calvisk::CommandInvocation call{std::move(command), std::move(args), "main", [answer](calvisk::CommandResult r) {
                                    answer->ok = r.has_value();
                                    answer->done = true;
                                  }};
  if (!calvisk::invoke_handler(call, services)) std::cerr << "command not found\n";
  return answer;
}

bool wait_until(const std::function<bool()>& done, std::chrono::steady_clock::duration limit) {
  const auto give_up = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

int measure(int flood) {
  ThreadPeak threads;
  calvisk::TempHome home;
  calvisk::XdgFolders folders = home.folders();
  calvisk::KeyFileProtection protection(folders.key_folder());
  calvisk::test::AccountService service;
  service.add_user("bench", "pw", 7);
  // The silent host: the kernel accepts for it and nobody ever reads, so it costs no thread.
  int port = 0;
  const int silent = calvisk::test::listen_loopback(4096, port);
  const std::string silent_base = "http://127.0.0.1:" + std::to_string(port);

  static calvisk::SessionStore store;
  calvisk::CommandServices services;
  services.session = &store;
  services.folders = &folders;
  services.protection = &protection;
  calvisk::start_session_watchdog_once(store);

  auto login = send(services, "client_login",
                    {{"request", {{"server_url", service.base_url()}, {"username", "bench"}, {"password", "pw"}}}});
  if (!wait_until([&] { return login->done.load(); }, 30s) || !login->ok) {
    std::cerr << "sign-in failed\n";
    return 1;
  }
  // The round due at sign-in, done before anything else starts.
  const auto round_over = [&] {
    auto snapshot = calvisk::current_session_snapshot(store);
    return snapshot && !snapshot->heartbeat_in_flight->load();
  };
  if (!wait_until([&] { return service.heartbeats() == 1 && round_over(); }, 30s)) {
    std::cerr << "the first heartbeat round did not come\n";
    return 1;
  }

  const json creation{{"apiBaseUrl", silent_base}, {"apiKey", "sk-bench"}, {"model", "doubao-seedance-2-0-260128"},
                      {"prompt", "客厅"}, {"ratio", "16:9"}, {"resolution", "720p"}, {"duration", 5},
                      {"generateAudio", false}, {"webSearch", false}, {"assets", json::array()}};
  for (int i = 0; i < flood; ++i) send(services, "create_video_generation_task", {{"request", creation}});
  std::this_thread::sleep_for(2s);  // the flood settles on the silent host

  // Now a round falls due and a call of another kind is sent, at the same instant.
  const auto start = Clock::now();
  {
    auto guard = store.record().lock();
    if (!guard || !**guard) {
      std::cerr << "the session is gone\n";
      return 1;
    }
    (***guard).next_heartbeat_due = store.clock().monotonic_now();
  }
  auto status = send(services, "client_status",
                     {{"request", {{"server_url", service.base_url()}, {"access_token", "managed-session"},
                                   {"user_id", "7"}}}});
  std::optional<double> call_s;
  std::optional<double> heartbeat_s;
  wait_until(
      [&] {
        if (!call_s && status->done) call_s = calvisk::bench::seconds_since(start);
        if (!heartbeat_s && service.heartbeats() >= 2) heartbeat_s = calvisk::bench::seconds_since(start);
        return call_s && heartbeat_s;
      },
      kGiveUp);
  if (status->done && !status->ok) std::cerr << "client_status failed\n";

  std::printf("flood=%d call_s=%.4f heartbeat_late_s=%.4f peak_threads=%ld peak_rss_mib=%.1f\n", flood,
              call_s.value_or(-1), heartbeat_s.value_or(-1), threads.peak(), calvisk::bench::peak_rss_mib());
  std::fflush(stdout);
  // The flood would take hours to drain against a silent host: leave without waiting for it.
  ::close(silent);
  std::error_code ignored;
  std::filesystem::remove_all(home.root(), ignored);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: bench_commands_load FLOOD\n";
    return 2;
  }
  return measure(std::atoi(argv[1]));
}
