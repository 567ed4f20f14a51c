// Gateway reception and body reading: a 256 MiB reply from the loopback gateway into the temporary
// file (against curl fetching the same bytes into a file it then fsyncs), a 256 MiB JSON reply holding one base64 string, and an
// event stream of 50,000 events. Peak RSS growth is reported as a counter; run one benchmark per process
// (bench/gateway_vs_curl.sh does) so that the peak belongs to it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <benchmark/benchmark.h>

#include "bench_measure.hpp"
#include "core/json.hpp"
#include "gateway/chat_stream_reader.hpp"
#include "gateway/generation_response.hpp"
#include "platform/fake/temp_home.hpp"
#include "platform/linux/key_file_protection.hpp"
#include "platform/linux/xdg_folders.hpp"
#include "session/credential_gate.hpp"
#include "session/session_store.hpp"
#include "session/sign_in.hpp"
#include "support/account_service.hpp"
#include "support/model_gateway.hpp"

extern char** environ;

namespace calvisk {
namespace {

using calvisk::bench::peak_rss_kib;
using calvisk::bench::peak_rss_mib;
using calvisk::bench::seconds_since;

constexpr std::uint64_t kBodyBytes = 256ull << 20;
constexpr std::string_view kRoute = "/v1/images/generations";


std::filesystem::path scratch_dir() {
  std::random_device rd;
  auto dir = std::filesystem::temp_directory_path() / ("calvisk-bench-gateway-" + std::to_string(rd()));
  std::filesystem::create_directories(dir / "tmp");
  return dir;
}

// A signed-in client of the loopback gateway, with its own temporary folders.
struct Client {
  Client()
      : folders(home.folders()), protection(folders.key_folder()) {
    service.add_user("bench", "pw", 7);
    ClientLoginRequest login;
    login.server_url = service.base_url();
    login.username = "bench";
    login.password = "pw";
    if (!client_login(store, {&folders, &protection}, login)) std::abort();
  }
  TempHome home;
  XdgFolders folders;
  KeyFileProtection protection;
  SessionStore store;
  test::AccountService service;
  test::ModelGateway gateway{service};
};

test::Reply big_reply() {
  return test::Reply{.content_type = "application/octet-stream",
                     .stream = test::Stream{.size = kBodyBytes, .piece = 1u << 20}};
}

void BM_ReceiveIntoTemporaryFile(benchmark::State& state) {
  Client client;
  const double rss_before = peak_rss_mib();
  for (auto _ : state) {
    client.gateway.script(std::string(kRoute), big_reply());
    auto request = authorize_session_request(
        client.store, HttpClient{}, HttpRequest{"POST", client.gateway.url(kRoute), {}, JsonBody{{{"n", 1}}}});
    auto response = send_with_session_guard(std::move(*request));
    if (!response) {
      state.SkipWithError("send failed");
      break;
    }
    // The generated letters are not JSON: the reception completes and the reader refuses the body.
    auto received = receive_generation_response(GatewayContext{client.store, client.folders}, std::move(*response),
                                                std::chrono::steady_clock::now(), kRoute);
    if (received || !received.error().starts_with("RESULT_RECEIVE_FAILED:NewAPI 响应不是可解析 JSON")) {
      state.SkipWithError("unexpected reception outcome");
      break;
    }
  }
  state.counters["peak_rss_growth_MiB"] = peak_rss_mib() - rss_before;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodyBytes));
}
BENCHMARK(BM_ReceiveIntoTemporaryFile)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes from the same server, fetched by curl into a file and made durable as the reception makes
// its file (an fsync once the body is in), so that like is compared with like.
void BM_CurlSameRoute(benchmark::State& state) {
  Client client;
  client.service.server().reply("GET", "/bench/body", big_reply());
  const std::string url = client.service.url("/bench/body");
  const std::string out = (std::filesystem::path(client.home.env().at("TMPDIR")) / "curl.out").string();
  for (auto _ : state) {
    const char* argv[] = {"curl", "-s", "-o", out.c_str(), url.c_str(), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
      state.SkipWithError("curl not found");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("curl failed");
      break;
    }
    const int fd = ::open(out.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
      state.SkipWithError("fsync of curl's file failed");
      break;
    }
    ::close(fd);
    std::filesystem::remove(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodyBytes));
}
BENCHMARK(BM_CurlSameRoute)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParseLargeBase64Document(benchmark::State& state) {
  const auto root = scratch_dir();
  const auto path = root / "body.json";
  const std::string head = R"({"data":[{"b64_json":")";
  const std::string tail = R"("}],"created":1})";
  {
    std::ofstream out(path, std::ios::binary);
    out << head;
    const std::string block(1u << 20, 'Q');
    std::uint64_t left = kBodyBytes - head.size() - tail.size();
    while (left > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
      out.write(block.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    out << tail;
  }
  const double rss_before = peak_rss_mib();
  for (auto _ : state) {
    auto value = read_chat_event_stream(kRoute, 200, {{"content-type", "application/json"}}, path);
    if (!value) {
      state.SkipWithError("parse failed");
      break;
    }
    benchmark::DoNotOptimize(value);
  }
  state.counters["peak_rss_growth_x_body"] = (peak_rss_mib() - rss_before) / static_cast<double>(kBodyBytes >> 20);
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_ParseLargeBase64Document)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EventStream50k(benchmark::State& state) {
  const auto root = scratch_dir();
  const auto path = root / "body.sse";
  {
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < 50'000; ++i) {
      out << "data: "
          << json_compact(nlohmann::json{{"choices", {{{"delta", {{"content", "word" + std::to_string(i) + " "}}}}}},
                                         {"id", "chatcmpl-1"}})
          << "\n\n";
    }
    out << "data: [DONE]\n\n";
  }
  for (auto _ : state) {
    auto value = read_chat_event_stream("/v1/chat/completions", 200, {{"content-type", "text/event-stream"}}, path);
    if (!value) {
      state.SkipWithError("stream failed");
      break;
    }
    benchmark::DoNotOptimize(value);
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_EventStream50k)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace calvisk

BENCHMARK_MAIN();
