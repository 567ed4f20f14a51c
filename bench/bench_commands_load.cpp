// Commands under load, through the real dispatcher and real loopback HTTP.
//
// bench_commands_load flood N
//   N create_video_generation_task calls pending on a host that accepts and never answers; then, at the
//   same instant, a call of the SAME command to a provider that answers at once, a call of another command
//   (client_status, to the account service) and a heartbeat round falling due. Prints how long each took,
//   the peak threads, the peak RSS and the RSS growth per 1,000 pending calls.
//   Prints: flood=N same_s=... other_s=... heartbeat_late_s=... peak_threads=... peak_rss_mib=...
//           rss_per_1000_mib=...; a time that did not come within the limit is printed as -1.
//
// bench_commands_load pages N THREADS
//   With the command threads bounded at THREADS: the main page sends N create_video_generation_task calls
//   to the silent host; then the history page sends one to a provider that answers at once; the viewer's
//   page sends 300 account-bound client_generate_image calls (two held by the gateway, the rest waiting for
//   a generation slot); then
//   the main page logs out. Prints how many of the flood were refused at once, how long the other page's
//   call took, how long the logout took and when, from the logout on, the last of the 300 answered:
//   pages=N threads=... refused=... other_page_s=... logout_s=... last_cancelled_s=... cancelled=...
//
// bench_commands_load nothread THREADS
//   Every one of THREADS command threads taken by bodies that wait; 300 account-bound image generations
//   then wait for a thread, and the session ends: when, from the logout on, the last of them answered; then
//   one call that finds every thread taken: the time to its answer.
//   Prints: threads=... waiting=... queued_cancelled_s=... cancelled=... no_thread_s=... answer=...
//
// bench_commands_load poll TASKS PERIOD_S DURATION_S REPLY_S
//   TASKS tasks, each queried with get_video_generation_task every PERIOD_S seconds for DURATION_S seconds,
//   against a provider that answers each query after REPLY_S seconds. Prints the slowest answer and the
//   most calls pending at once: tasks=... slowest_s=... most_pending=... unanswered=...
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_measure.hpp"
#include "platform/fake/temp_home.hpp"
#include "platform/linux/key_file_protection.hpp"
#include "platform/linux/xdg_folders.hpp"
#include "core/runtime.hpp"
#include "session/session_store.hpp"
#include "shell/dispatcher.hpp"
#include "shell/startup.hpp"
#include "support/account_service.hpp"
#include "support/provider_task_peer.hpp"
#include "support/test_server.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Longer than the provider call's own 60 s limit: the first calls of a flood held in a line may time out
// and let a few more through, but a call queued behind thousands does not come.
constexpr auto kGiveUp = 75s;

long status_field(const char* name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t length = std::strlen(name);
  while (std::getline(status, line)) {
    if (line.compare(0, length, name) == 0) return std::strtol(line.c_str() + length, nullptr, 10);
  }
  return 0;
}

long threads_now() { return status_field("Threads:"); }
double rss_now_mib() { return static_cast<double>(status_field("VmRSS:")) / 1024.0; }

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
  std::string error;  // written before done
};

std::shared_ptr<Answer> send(const calvisk::CommandServices& services, std::string command, json args,
                             std::function<void()> on_answer = {}, std::string page = "main") {
  auto answer = std::make_shared<Answer>();
  calvisk::CommandInvocation call{std::move(command), std::move(args), std::move(page),
                                  [answer, on_answer = std::move(on_answer)](calvisk::CommandResult r) {
                                    answer->ok = r.has_value();
                                    if (!r) answer->error = r.error();
                                    answer->done = true;
                                    if (on_answer) on_answer();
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

json creation_to(const std::string& base, const std::string& key) {
  return {{"apiBaseUrl", base}, {"apiKey", key}, {"model", "doubao-seedance-2-0-260128"},
          {"prompt", "客厅"}, {"ratio", "16:9"}, {"resolution", "720p"}, {"duration", 5},
          {"generateAudio", false}, {"webSearch", false}, {"assets", json::array()}};
}

// What a load run talks to: a home of its own, the account service with one user, a provider that answers
// at once, and the silent host: the kernel accepts for it and nobody ever reads, so it costs no thread.
struct Peers {
  Peers() { service.add_user("bench", "pw", 7); }

  // Signs in through the dispatcher; false (said on standard error) when it fails.
  bool sign_in(const calvisk::CommandServices& services) {
    auto login = send(services, "client_login",
                      {{"request", {{"server_url", service.base_url()}, {"username", "bench"}, {"password", "pw"}}}});
    if (wait_until([&] { return login->done.load(); }, 30s) && login->ok) return true;
    std::cerr << "sign-in failed\n";
    return false;
  }

  calvisk::TempHome home;
  calvisk::XdgFolders folders = home.folders();
  calvisk::KeyFileProtection protection{folders.key_folder()};
  calvisk::test::AccountService service;
  calvisk::test::ProviderTaskPeer fast{"sk-bench"};
  int port = 0;
  int silent = calvisk::test::listen_loopback(4096, port);
  std::string silent_base = "http://127.0.0.1:" + std::to_string(port);
};

// An account-bound image generation under the peers' session.
json generation_request(const Peers& peers) {
  return {{"request",
           {{"body", {{"model", "qwen-image"}, {"prompt", "客厅"}}}, {"provider", "auto"}, {"model", "qwen-image"},
            {"output_dir", (peers.home.root() / "projects").string()}, {"newapi_base_url", peers.service.base_url()},
            {"access_token", "managed-session"}}}};
}

int flood(int count) {
  ThreadPeak threads;
  Peers peers;
  auto& [home, folders, protection, service, fast, port, silent, silent_base] = peers;

  static calvisk::SessionStore store;
  calvisk::CommandServices services;
  services.session = &store;
  services.folders = &folders;
  services.protection = &protection;
  calvisk::start_session_watchdog_once(store);
  if (!peers.sign_in(services)) return 1;
  // The round due at sign-in, done before anything else starts.
  const auto round_over = [&] {
    auto snapshot = calvisk::current_session_snapshot(store);
    return snapshot && !snapshot->heartbeat_in_flight->load();
  };
  if (!wait_until([&] { return service.heartbeats() == 1 && round_over(); }, 30s)) {
    std::cerr << "the first heartbeat round did not come\n";
    return 1;
  }
  // One call of each kind beforehand, so that what they set up once is not counted as the flood's.
  auto warm = send(services, "create_video_generation_task", {{"request", creation_to(fast.root_url(), "sk-bench")}});
  wait_until([&] { return warm->done.load(); }, 30s);
  std::this_thread::sleep_for(500ms);

  const double rss_before = rss_now_mib();
  const json creation = creation_to(silent_base, "sk-bench");
  for (int i = 0; i < count; ++i) send(services, "create_video_generation_task", {{"request", creation}});
  std::this_thread::sleep_for(count > 0 ? 5s : 1s);  // the flood settles on the silent host
  const double rss_after = rss_now_mib();

  // Now a round falls due, and a call of the same command to a fast host and one of another command are
  // sent, at the same instant.
  const auto start = Clock::now();
  {
    auto guard = store.record().lock();
    if (!guard || !**guard) {
      std::cerr << "the session is gone\n";
      return 1;
    }
    (***guard).next_heartbeat_due = store.clock().monotonic_now();
  }
  auto same = send(services, "create_video_generation_task", {{"request", creation_to(fast.root_url(), "sk-bench")}});
  auto other = send(services, "client_status",
                    {{"request", {{"server_url", service.base_url()}, {"access_token", "managed-session"},
                                  {"user_id", "7"}}}});
  std::optional<double> same_s;
  std::optional<double> other_s;
  std::optional<double> heartbeat_s;
  wait_until(
      [&] {
        if (!same_s && same->done) same_s = calvisk::bench::seconds_since(start);
        if (!other_s && other->done) other_s = calvisk::bench::seconds_since(start);
        if (!heartbeat_s && service.heartbeats() >= 2) heartbeat_s = calvisk::bench::seconds_since(start);
        return same_s && other_s && heartbeat_s;
      },
      kGiveUp);
  if (same->done && !same->ok) std::cerr << "create_video_generation_task failed: " << same->error << "\n";
  if (other->done && !other->ok) std::cerr << "client_status failed: " << other->error << "\n";

  const double per_1000 = count > 0 ? (rss_after - rss_before) * 1000.0 / count : 0.0;
  std::printf(
      "flood=%d same_s=%.4f other_s=%.4f heartbeat_late_s=%.4f peak_threads=%ld peak_rss_mib=%.1f "
      "rss_per_1000_mib=%.1f\n",
      count, same_s.value_or(-1), other_s.value_or(-1), heartbeat_s.value_or(-1), threads.peak(),
      calvisk::bench::peak_rss_mib(), per_1000);
  std::fflush(stdout);
  // The flood would take hours to drain against a silent host: leave without waiting for it.
  ::close(silent);
  std::error_code ignored;
  std::filesystem::remove_all(home.root(), ignored);
  std::_Exit(0);
}

int pages(int count, std::size_t thread_bound) {
  Peers peers;
  auto& [home, folders, protection, service, fast, port, silent, silent_base] = peers;
  // The gateway holds every image generation it is sent.
  constexpr int kBound = 300;
  service.server().reply("POST", "/gateway/newapi/v1/images/generations",
                         calvisk::test::Reply{.status = 200, .body = "{}", .delay = 120s});

  static calvisk::SessionStore store;
  static calvisk::Runtime runtime(calvisk::Runtime::Limits{.command_threads = thread_bound});
  calvisk::CommandServices services;
  services.session = &store;
  services.folders = &folders;
  services.protection = &protection;
  services.runtime = &runtime;
  if (!peers.sign_in(services)) return 1;

  std::vector<std::shared_ptr<Answer>> flood;
  const json creation = creation_to(silent_base, "sk-bench");
  for (int i = 0; i < count; ++i) flood.push_back(send(services, "create_video_generation_task", {{"request", creation}}));
  std::this_thread::sleep_for(count > 0 ? 5s : 1s);  // the flood settles on the silent host
  const auto refused = std::ranges::count_if(flood, [](const auto& a) { return a->done.load(); });

  auto start = Clock::now();
  auto other = send(services, "create_video_generation_task", {{"request", creation_to(fast.root_url(), "sk-bench")}},
                    {}, "history");
  std::optional<double> other_s;
  if (wait_until([&] { return other->done.load(); }, kGiveUp)) other_s = calvisk::bench::seconds_since(start);
  if (other->done && !other->ok) std::cerr << "the other page's call failed: " << other->error << "\n";

  // Image generations: two reach the gateway, which holds them, and the rest wait for a generation slot.
  const json generation = generation_request(peers);
  std::vector<std::shared_ptr<Answer>> bound;
  for (int i = 0; i < kBound; ++i) {
    bound.push_back(send(services, "client_generate_image", generation, {}, "image-viewer-main"));
  }
  std::this_thread::sleep_for(3s);  // they reach the gateway and wait there
  const auto early = std::ranges::count_if(bound, [](const auto& a) { return a->done.load(); });
  if (early > 0) {
    std::cerr << early << " account-bound calls were answered before the logout, the first with: "
              << (bound.front()->done ? bound.front()->error : std::string("(none)")) << "\n";
  }

  start = Clock::now();
  auto logout = send(services, "client_logout", json::object());
  std::optional<double> logout_s;
  std::optional<double> last_s;
  wait_until(
      [&] {
        if (!logout_s && logout->done) logout_s = calvisk::bench::seconds_since(start);
        if (!last_s && std::ranges::all_of(bound, [](const auto& a) { return a->done.load(); })) {
          last_s = calvisk::bench::seconds_since(start);
        }
        return logout_s && last_s;
      },
      kGiveUp);
  const auto cancelled = std::ranges::count_if(bound, [](const auto& a) { return a->done && a->error == "SESSION_CANCELLED"; });
  std::printf("pages=%d threads=%zu refused=%ld other_page_s=%.4f logout_s=%.4f last_cancelled_s=%.4f cancelled=%ld\n",
              count, thread_bound, static_cast<long>(refused), other_s.value_or(-1), logout_s.value_or(-1),
              last_s.value_or(-1), static_cast<long>(cancelled));
  std::fflush(stdout);
  ::close(silent);
  std::error_code ignored;
  std::filesystem::remove_all(home.root(), ignored);
  std::_Exit(0);
}

int no_thread(std::size_t thread_bound) {
  Peers peers;
  static calvisk::SessionStore store;
  static calvisk::Runtime runtime(calvisk::Runtime::Limits{.command_threads = thread_bound});
  calvisk::CommandServices services;
  services.session = &store;
  services.folders = &peers.folders;
  services.protection = &peers.protection;
  services.runtime = &runtime;
  if (!peers.sign_in(services)) return 1;
  // Every thread taken by work that waits (no page's call: it counts against no page's share).
  static std::atomic<bool> open{false};
  for (std::size_t i = 0; i < thread_bound; ++i) {
    runtime.spawn_command(calvisk::TaskContext::create(), [] { while (!open) std::this_thread::sleep_for(10ms); },
                          [](auto) {});
  }
  wait_until([&] { return runtime.command_threads() == thread_bound; }, 30s);

  // 300 account-bound calls wait for a thread; then the session ends.
  constexpr int kBound = 300;
  std::vector<std::shared_ptr<Answer>> bound;
  for (int i = 0; i < kBound; ++i) bound.push_back(send(services, "client_generate_image", generation_request(peers)));
  std::this_thread::sleep_for(1s);
  const auto waiting = runtime.waiting_commands();
  auto start = Clock::now();
  auto logout = send(services, "client_logout", json::object());
  std::optional<double> last_s;
  if (wait_until([&] { return std::ranges::all_of(bound, [](const auto& a) { return a->done.load(); }); }, kGiveUp)) {
    last_s = calvisk::bench::seconds_since(start);
  }
  const auto cancelled =
      std::ranges::count_if(bound, [](const auto& a) { return a->done && a->error == "SESSION_CANCELLED"; });

  // And a call that finds every thread taken and nothing that answers it sooner.
  start = Clock::now();
  auto call = send(services, "create_video_generation_task", {{"request", creation_to(peers.fast.root_url(), "sk-bench")}});
  std::optional<double> took;
  if (wait_until([&] { return call->done.load(); }, kGiveUp)) took = calvisk::bench::seconds_since(start);
  std::printf("threads=%zu waiting=%zu queued_cancelled_s=%.4f cancelled=%ld no_thread_s=%.3f answer=%s\n",
              thread_bound, waiting, last_s.value_or(-1), static_cast<long>(cancelled), took.value_or(-1),
              call->done ? (call->ok ? "ok" : call->error.c_str()) : "none");
  std::fflush(stdout);
  open = true;
  std::_Exit(0);
}

int poll(int tasks, int period_s, int duration_s, int reply_s) {
  calvisk::TempHome home;
  calvisk::XdgFolders folders = home.folders();
  const json task{{"id", "cgt-1"}, {"status", "running"}};
  const std::string body = task.dump();
  // A provider that answers every query after the same pause, each on a thread of its own.
  calvisk::test::RawServer provider(calvisk::test::RawReply{
      .bytes = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body,
      .delay = std::chrono::seconds(reply_s)});
  calvisk::CommandServices services;
  services.folders = &folders;

  std::atomic<int> pending{0};
  std::atomic<int> most_pending{0};
  std::atomic<int> peak_pending{0};
  std::mutex mutex;
  double slowest = 0;
  std::vector<std::shared_ptr<Answer>> sent;
  const auto start = Clock::now();
  for (int round = 0; round * period_s < duration_s; ++round) {
    std::this_thread::sleep_until(start + std::chrono::seconds(round * period_s));
    // What a round finds still out: the rounds in flight. (At the instant a round goes out, the one sent
    // REPLY_S before it is answering too; that peak is printed apart.)
    most_pending = std::max(most_pending.load(), pending.load());
    for (int t = 0; t < tasks; ++t) {
      const json query{{"apiBaseUrl", provider.base_url()}, {"apiKey", "sk-bench"},
                       {"taskId", "cgt-" + std::to_string(t + 1)}, {"outputDir", home.root().string()}};
      const auto sent_at = Clock::now();
      const int now = ++pending;
      peak_pending = std::max(peak_pending.load(), now);
      sent.push_back(send(services, "get_video_generation_task", {{"request", query}}, [&, sent_at] {
        const double took = calvisk::bench::seconds_since(sent_at);
        std::lock_guard lock(mutex);
        slowest = std::max(slowest, took);
        --pending;
      }));
    }
  }
  // The last round's answers, and what a line may still hold.
  wait_until([&] { return pending == 0; }, std::chrono::seconds(reply_s + 30));
  const auto unanswered = std::ranges::count_if(sent, [](const auto& a) { return !a->done; });
  std::lock_guard lock(mutex);
  std::printf("tasks=%d slowest_s=%.2f most_pending=%d peak_pending=%d unanswered=%ld\n", tasks,
              unanswered > 0 ? -1.0 : slowest, most_pending.load(), peak_pending.load(),
              static_cast<long>(unanswered));
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  // As the client does at start: each pending call may hold a socket.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "flood" && argc == 3) return flood(std::atoi(argv[2]));
  if (mode == "pages" && argc == 4) return pages(std::atoi(argv[2]), std::strtoul(argv[3], nullptr, 10));
  if (mode == "nothread" && argc == 3) return no_thread(std::strtoul(argv[2], nullptr, 10));
  if (mode == "poll" && argc == 6) {
    return poll(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  }
  std::cerr << "usage: bench_commands_load flood N | pages N THREADS | nothread THREADS | poll TASKS PERIOD_S "
               "DURATION_S REPLY_S\n";
  return 2;
}
