// Image generation end to end.
//   BM_GenerationFourPngs: one generation against the loopback gateway whose reply carries four 4K-sized
//     PNGs (about 40 MiB of base64): wall time, and the time of each stage as the timing log reports it.
//   BM_CurlSha256SameReply: the reference, the same reply fetched by curl into a file, then sha256sum of the
//     four decoded images (each image byte touched once).
//   BM_LargeReferences/<route>: client_generate_image through the dispatcher with ten 12.8 MiB reference
//     images as data URLs (about 171 MiB of argument), handed over as the shell hands a page's call: the
//     message text read with read_invoke_message, so the argument arrives as its checked text. Peak RSS
//     growth as a multiple of the argument, from before the text exists (client_growth_x_argument: from
//     after), and the time from the invocation to the first byte of the post at the server. Route 0 is the
//     gpt-image multipart edit (decoded bytes), 1 the Google route (base64 text in JSON).
// Peak RSS is per process: bench/imagegen_vs_reference.sh runs one benchmark per process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <variant>

#include <benchmark/benchmark.h>

#include "bench_measure.hpp"
#include "bench_page_call.hpp"
#include "core/base64.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "imagegen/generate_image_command.hpp"
#include "imagegen/imagegen_services.hpp"
#include "imagegen/timing_log.hpp"
#include "platform/fake/fake_shell.hpp"
#include "platform/fake/temp_home.hpp"
#include "platform/linux/key_file_protection.hpp"
#include "platform/linux/xdg_folders.hpp"
#include "session/session_store.hpp"
#include "session/session_test_support.hpp"
#include "session/sign_in.hpp"
#include "shell/dispatcher.hpp"
#include "support/account_service.hpp"
#include "support/image_fixtures.hpp"
#include "support/model_gateway.hpp"
#include "support/test_server.hpp"

extern char** environ;

namespace calvisk {
namespace {

using calvisk::bench::peak_rss_kib;
using calvisk::bench::peak_rss_mib;
using calvisk::bench::seconds_since;

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::size_t kPngBytes = 7'864'320;  // 7.5 MiB: a 4K render; four of them make 40 MiB of base64
constexpr std::size_t kReferenceBytes = 13'421'772;  // 12.8 MiB; ten stay within the 128 MiB of references


bool run_program(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const bool spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!spawned) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::string> four_pngs() {
  std::vector<std::string> pngs;
  for (std::uint32_t i = 0; i < 4; ++i) pngs.push_back(test::png_image(kPngBytes, 100 + i));
  return pngs;
}

// A signed-in client of the loopback gateway with the image subsystem's services.
struct Client {
  Client() : folders(home.folders()), protection(folders.key_folder()) {
    service.add_user("bench", "pw", 7);
    ClientLoginRequest login;
    login.server_url = service.base_url();
    login.username = "bench";
    login.password = "pw";
    if (!client_login(store, {&folders, &protection}, login)) std::abort();
    services.store = &store;
    services.folders = &folders;
    services.emit_to_all = [](std::string_view, const json&) {};
  }
  TempHome home;
  XdgFolders folders;
  KeyFileProtection protection;
  SessionStore store;
  test::AccountService service;
  test::ModelGateway gateway{service};
  ImageGenServices services;
};

void BM_GenerationFourPngs(benchmark::State& state) {
  Client client;
  const test::Reply reply = test::json_reply(200, test::b64_json_reply(four_pngs()));
  const json request = {{"body", {{"model", "qwen-image"}, {"prompt", "客厅"}}},
                        {"model", "qwen-image"},
                        {"image_count", 4},
                        {"output_dir", (client.home.root() / "projects").string()},
                        {"progress_id", "bench"}};
  std::map<std::string, double> stage_ms;
  for (auto _ : state) {
    state.PauseTiming();
    client.gateway.script("/v1/images/generations", reply);
    fs::remove(client.folders.local_data() / kDiagnosticsFolderName / kTimingLogFile);
    state.ResumeTiming();
    auto answer = Runtime::instance().spawn([&] { return client_generate_image(client.services, request); }).join();
    if (!answer || (*answer)["generatedImages"].size() != 4) {
      state.SkipWithError(answer ? "not four images" : answer.error().c_str());
      break;
    }
    state.PauseTiming();
    std::ifstream log(client.folders.local_data() / kDiagnosticsFolderName / kTimingLogFile);
    for (std::string line; std::getline(log, line);) {
      const json record = json::parse(line);
      if (record["outcome"] == "completed") stage_ms[record["stage"]] += record["elapsedMs"].get<double>();
    }
    fs::remove_all(client.home.root() / "projects");
    state.ResumeTiming();
  }
  for (const auto& [stage, ms] : stage_ms) {
    state.counters[stage + "_ms"] = ms / static_cast<double>(state.iterations());
  }
}
BENCHMARK(BM_GenerationFourPngs)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlSha256SameReply(benchmark::State& state) {
  Client client;
  const auto pngs = four_pngs();
  client.service.server().reply("GET", "/bench/reply", test::json_reply(200, test::b64_json_reply(pngs)));
  const fs::path dir = client.home.root() / "reference";
  fs::create_directories(dir);
  std::vector<std::string> sha_args = {"sha256sum"};
  for (std::size_t i = 0; i < pngs.size(); ++i) {
    const fs::path file = dir / ("image-" + std::to_string(i) + ".png");
    std::ofstream(file, std::ios::binary) << pngs[i];
    sha_args.push_back(file.string());
  }
  const std::string out = (dir / "reply.json").string();
  const std::string url = client.service.url("/bench/reply");
  for (auto _ : state) {
    if (!run_program({"curl", "-s", "-o", out, url}) || !run_program(sha_args)) {
      state.SkipWithError("curl or sha256sum failed");
      break;
    }
    state.PauseTiming();
    fs::remove(out);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CurlSha256SameReply)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The process's resident set now (peak RSS keeps the high-water mark of the page's work of writing the text).
double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// A gateway stand-in on plain sockets that notes when the first byte of a request arrives (cpp-httplib
// hands a handler the request only once it is whole), reads the rest and answers with one image.
class FirstByteServer {
 public:
  FirstByteServer() {
    listener_ = test::listen_loopback(4, port_);
    const std::string body = json_compact(test::b64_json_reply({test::png_image(4096, 5)}));
    reply_ = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body;
    thread_ = std::thread([this] { serve(); });
  }
  ~FirstByteServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::chrono::steady_clock::time_point first_byte() const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done_; });
    return first_byte_;
  }

 private:
  void serve() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string head;
    std::vector<char> buffer(1 << 20);
    bool first = true;
    std::size_t body_seen = 0, body_length = 0;
    bool head_done = false;
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n <= 0) break;
      if (first) {
        std::lock_guard lock(mutex_);
        first_byte_ = std::chrono::steady_clock::now();
        first = false;
      }
      if (!head_done) {
        head.append(buffer.data(), static_cast<std::size_t>(n));
        const auto end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        head_done = true;
        std::string lower = head.substr(0, end);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto at = lower.find("content-length:");
        body_length = at == std::string::npos ? 0 : std::stoull(lower.substr(at + 15));
        body_seen = head.size() - end - 4;
      } else {
        body_seen += static_cast<std::size_t>(n);
      }
      if (head_done && body_seen >= body_length) break;
    }
    (void)::write(fd, reply_.data(), reply_.size());
    ::close(fd);
    std::lock_guard lock(mutex_);
    done_ = true;
    changed_.notify_all();
  }

  int listener_ = -1;
  int port_ = 0;
  std::string reply_;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::chrono::steady_clock::time_point first_byte_{};
  bool done_ = false;
};

void BM_LargeReferences(benchmark::State& state) {
  const bool multipart = state.range(0) == 0;
  TempHome home;
  const XdgFolders folders = home.folders();
  FirstByteServer server;
  SessionStore store;
  {
    const auto generation = reset_session_store(store);
    SessionState session = test::make_session(store, generation);
    session.account_base_url = server.base();
    session.gateway_base_url = server.base() + "/gateway/newapi";
    if (!store_session_state(store, session)) std::abort();
  }
  ImageGenServices settings;
  CommandServices services;
  services.session = &store;
  services.folders = &folders;
  services.imagegen = &settings;

  // The page's call as the shell gets it: the message text, written before the invocation (that is the
  // page's work) straight into the one buffer the shell gathers it in. Peak RSS growth is counted from
  // before that text exists, as it always was: the argument as the shell holds it is part of the figure,
  // the page's way of making it is not (no parsed value, no second copy). From after it exists is the
  // client's own growth.
  const double rss_before = peak_rss_mib();
  const std::string provider = multipart ? "openai" : "google";
  const std::string model = multipart ? "gpt-image-2" : "gemini-2.5-flash-image";
  constexpr std::string_view kDataUrlHead = "data:image/png;base64,";
  const std::size_t data_url_bytes = kDataUrlHead.size() + (kReferenceBytes + 2) / 3 * 4;
  const std::size_t argument_bytes = 10 * data_url_bytes;
  bench::PageMessage message("client_generate_image", argument_bytes + 4096);
  message.append(R"({"request":{"body":{"model":"m"},"provider":)" + json_compact(json(provider)) +
                 R"(,"model":)" + json_compact(json(model)) +
                 R"(,"output_dir":)" + json_compact(json((home.root() / "projects").string())) + R"(,"images":[)");
  for (std::uint32_t i = 0; i < 10; ++i) {
    message.append(std::string(i == 0 ? "" : ",") + R"({"name":"ref)" + std::to_string(i) + R"(.png","dataUrl":")");
    message.append(kDataUrlHead);
    const std::string png = test::png_image(kReferenceBytes, i);
    constexpr std::size_t kPiece = 3 << 20;  // a multiple of 3: the pieces' base64 joins into the whole's
    for (std::size_t at = 0; at < png.size(); at += kPiece) {
      message.append(base64_encode(std::string_view(png).substr(at, kPiece)));
    }
    message.append(R"("})");
  }
  message.append("]}}");
  TextBuffer text = std::move(message).take();
  ::malloc_trim(0);  // what the writing freed is the page's, not room the client finds already taken
  const double rss_with_text = resident_mib();

  FakeShell shell;
  services.app = &shell;
  dispatch_page_calls(shell, services);
  double read_ms = 0;
  for (auto _ : state) {
    // Read as the shell reads a message posted in parts: checked whole, then kept as text when large.
    const auto read_started = std::chrono::steady_clock::now();
    auto call = bench::read_page_message(std::move(text));
    read_ms = seconds_since(read_started) * 1000;
    if (!call) {
      state.SkipWithError(call.error().reason.c_str());
      break;
    }
    if (!std::holds_alternative<JsonArgsText>(call->payload)) {
      state.SkipWithError("the argument did not arrive as its text");
      break;
    }
    const auto invoked = std::chrono::steady_clock::now();
    const auto answer = shell.invoke("main", std::move(call->command), std::move(call->payload));
    const auto first_byte = server.first_byte();
    while (!answer->delivered) {
      if (shell.pump() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!answer->result) {
      state.SkipWithError(answer->result.error().c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(first_byte - invoked).count());
  }
  const double argument_mib = static_cast<double>(argument_bytes) / (1 << 20);
  state.counters["argument_MiB"] = argument_mib;
  state.counters["message_read_ms"] = read_ms;
  state.counters["peak_rss_growth_x_argument"] = (peak_rss_mib() - rss_before) / argument_mib;
  state.counters["client_growth_x_argument"] = (peak_rss_mib() - rss_with_text) / argument_mib;
}
BENCHMARK(BM_LargeReferences)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
}  // namespace calvisk

BENCHMARK_MAIN();
