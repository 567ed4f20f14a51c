// Reading a 256 MiB gateway reply that holds one base64 string, as the gateway reads a received body,
// against a bare simdjson DOM parse of the same file. The file's path comes from CALVISK_BENCH_JSON_FILE
// (bench/json_vs_simdjson.sh writes it once); run one benchmark per process so that each peak RSS is its
// own.
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include "bench_measure.hpp"
#include "gateway/chat_stream_reader.hpp"

namespace calvisk {
namespace {

using calvisk::bench::peak_rss_kib;
using calvisk::bench::peak_rss_mib;
using calvisk::bench::seconds_since;


std::filesystem::path body_file(benchmark::State& state) {
  const char* path = std::getenv("CALVISK_BENCH_JSON_FILE");
  if (path == nullptr || !std::filesystem::is_regular_file(path)) {
    state.SkipWithError("set CALVISK_BENCH_JSON_FILE to the reply file (bench/json_vs_simdjson.sh does)");
    return {};
  }
  return path;
}

void report(benchmark::State& state, const std::filesystem::path& path, double rss_before) {
  const double body_mib = static_cast<double>(std::filesystem::file_size(path)) / (1024.0 * 1024.0);
  state.counters["peak_rss_growth_x_body"] = (peak_rss_mib() - rss_before) / body_mib;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(path)));
}

// The body as the gateway reads it after reception: mapped, indexed by simdjson, the string copied once
// into the value.
void BM_GatewayReplyParse(benchmark::State& state) {
  const auto path = body_file(state);
  if (path.empty()) return;
  const double rss_before = peak_rss_mib();
  for (auto _ : state) {
    auto value = read_chat_event_stream("/v1/images/generations", 200, {{"content-type", "application/json"}}, path);
    if (!value || !value->contains("data")) {
      state.SkipWithError("the reply was not read");
      return;
    }
    benchmark::DoNotOptimize(value);
  }
  report(state, path, rss_before);
}
BENCHMARK(BM_GatewayReplyParse)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: what a program that only needs simdjson's DOM does with the same file.
void BM_SimdjsonDomParse(benchmark::State& state) {
  const auto path = body_file(state);
  if (path.empty()) return;
  const double rss_before = peak_rss_mib();
  for (auto _ : state) {
    simdjson::dom::parser parser;
    simdjson::dom::element document;
    if (parser.load(path.string()).get(document) != simdjson::SUCCESS) {
      state.SkipWithError("simdjson refused the reply");
      return;
    }
    benchmark::DoNotOptimize(document);
  }
  report(state, path, rss_before);
}
BENCHMARK(BM_SimdjsonDomParse)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace calvisk

BENCHMARK_MAIN();
