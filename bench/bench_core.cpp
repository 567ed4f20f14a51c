// Core utilities under load. With no arguments (or Google Benchmark's own flags) it runs the micro
// benchmarks; core_vs_reference.sh uses two extra modes to compare against reference tools:
//   bench_core sha256-file PATH      prints the SHA-256 of the file in hex
//   bench_core base64-compare MIB    decodes MIB MiB with calvisk and with OpenSSL's EVP_DecodeBlock,
//                                    checks both agree and prints "<calvisk seconds> <openssl seconds>"
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "core/ed25519.hpp"
#include "core/hmac.hpp"
#include "core/json.hpp"
#include "core/random.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"

namespace {

using namespace calvisk;

// Fills the string from a xorshift sequence with a fixed seed, so every run and every benchmark
// gets the same bytes; each byte is the low 8 bits of the state after one three-shift step.
std::string pseudo_random_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return bytes;
}

// Streams the file through Sha256 in 1 MiB reads, so a file of any size needs only one buffer; it
// prints the digest in lower-case hex and returns 0, or prints the error and returns 1 if the open
// or a read fails.
int sha256_file(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(path);
    return 1;
  }
  std::vector<char> buffer(1 << 20);
  Sha256 digest;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      std::perror(path);
      ::close(fd);
      return 1;
    }
    // A read of 0 bytes is end of file; an empty file never calls update and prints the digest of
    // no input.
    if (n == 0) {
      break;
    }
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  std::string hex;
  append_hex_lower(digest.finish(), hex);
  std::cout << hex << '\n';
  return 0;
}

// Runs fn the given number of times and keeps the fastest wall-clock time in seconds; with runs at
// 0 the starting 1e9 comes back unchanged.
template <class Fn>
double best_seconds(int runs, Fn fn) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

int base64_compare(std::size_t mib) {
  // A multiple of 3 bytes, so that the text has no padding and EVP_DecodeBlock's length is exact.
  const std::string bytes = pseudo_random_bytes((mib << 20) / 3 * 3);
  const std::string text = base64_encode(bytes);
  // Both sides produce their result in freshly allocated memory on every run, as a caller would get it;
  // on hosts where first-touch page faults are dear that cost is part of a large decode.
  std::string ours;
  const double ours_seconds = best_seconds(3, [&] {
    ours.clear();
    ours.shrink_to_fit();
    // The text came from base64_encode, so value() is expected to hold the decoded bytes.
    ours = base64_decode(text).value();
  });
  std::unique_ptr<unsigned char[]> theirs;
  int written = 0;
  const double theirs_seconds = best_seconds(3, [&] {
    theirs.reset();
    // bytes.size() is exactly enough because padding-free text decodes to 3 bytes per 4
    // characters.
    theirs.reset(new unsigned char[bytes.size()]);
    written = EVP_DecodeBlock(theirs.get(), reinterpret_cast<const unsigned char*>(text.data()),
                              static_cast<int>(text.size()));
  });
  // Both results must match the source: ours directly, and theirs by the length EVP_DecodeBlock
  // reports and then its bytes, since the buffer carries no length of its own.
  if (ours != bytes || written != static_cast<int>(bytes.size()) ||
      std::memcmp(theirs.get(), bytes.data(), bytes.size()) != 0) {
    std::cerr << "base64 results differ\n";
    return 1;
  }
  std::cout << ours_seconds << ' ' << theirs_seconds << '\n';
  return 0;
}

void BM_Sha256(benchmark::State& state) {
  const std::string bytes = pseudo_random_bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(sha256(bytes));
  }
  // Throughput is iterations times range(0), the input size: 64 bytes or 1 MiB.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(64)->Arg(1 << 20);

void BM_HmacSha256(benchmark::State& state) {
  const std::string key(32, 'k');
  const std::string message = pseudo_random_bytes(256);
  for (auto _ : state) {
    benchmark::DoNotOptimize(hmac_sha256(key, message));
  }
}
BENCHMARK(BM_HmacSha256);

void BM_Base64Encode(benchmark::State& state) {
  const std::string bytes = pseudo_random_bytes(1 << 20);
  for (auto _ : state) {
    benchmark::DoNotOptimize(base64_encode(bytes));
  }
  state.SetBytesProcessed(state.iterations() * (1 << 20));
}
BENCHMARK(BM_Base64Encode);

void BM_Base64Decode(benchmark::State& state) {
  const std::string text = base64_encode(pseudo_random_bytes(1 << 20));
  for (auto _ : state) {
    benchmark::DoNotOptimize(base64_decode(text));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Base64Decode);

void BM_OpensslDecodeBlock(benchmark::State& state) {
  const std::string text = base64_encode(pseudo_random_bytes(1 << 20));
  // Sized at 3 bytes per 4 characters, the whole decoded block EVP_DecodeBlock writes; 1 MiB is
  // not a multiple of 3, so this text ends in padding.
  std::string out(text.size() / 4 * 3, '\0');
  for (auto _ : state) {
    benchmark::DoNotOptimize(EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                             reinterpret_cast<const unsigned char*>(text.data()),
                                             static_cast<int>(text.size())));
  }
  // Counted in input characters, as in BM_Base64Decode, so the two rates can be compared directly.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_OpensslDecodeBlock);

void BM_Ed25519Sign(benchmark::State& state) {
  // A fixed 32-byte seed gives the same key in every run.
  const Ed25519Key key = Ed25519Key::from_seed(std::string(32, 's')).value();
  const std::string message = pseudo_random_bytes(200);
  for (auto _ : state) {
    benchmark::DoNotOptimize(key.sign(message));
  }
}
BENCHMARK(BM_Ed25519Sign);

void BM_Ed25519Verify(benchmark::State& state) {
  const Ed25519Key key = Ed25519Key::from_seed(std::string(32, 's')).value();
  const std::string message = pseudo_random_bytes(200);
  // Signed once, outside the loop, so only verification is timed.
  const Ed25519Signature signature = key.sign(message);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ed25519_verify(key.public_key(), message, signature));
  }
}
BENCHMARK(BM_Ed25519Verify);

void BM_SanitizeFileName(benchmark::State& state) {
  // Leading and trailing spaces, a colon, a slash and a question mark among multi-byte characters
  // give the sanitizer several kinds of input to handle in one name.
  const std::string name = "  客厅设计: 北欧风格 / 第 3 版?  ";
  for (auto _ : state) {
    benchmark::DoNotOptimize(sanitize_file_name(name));
  }
}
BENCHMARK(BM_SanitizeFileName);

void BM_JsonParseCompact(benchmark::State& state) {
  nlohmann::json record;
  for (int i = 0; i < 200; ++i) {
    record["items"].push_back({{"id", i}, {"prompt", "现代简约客厅, 落地窗"}, {"ok", true}});
  }
  // The record is serialized once; each iteration then parses and re-serializes it, so the timing
  // covers both directions.
  const std::string text = json_compact(record);
  for (auto _ : state) {
    benchmark::DoNotOptimize(json_compact(json_parse(text).value()));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_JsonParseCompact);

}  // namespace

int main(int argc, char** argv) {
  // Each extra mode needs exactly three arguments; anything else, including Google Benchmark's
  // flags, falls through to the benchmark runner.
  if (argc == 3 && std::strcmp(argv[1], "sha256-file") == 0) {
    return sha256_file(argv[2]);
  }
  if (argc == 3 && std::strcmp(argv[1], "base64-compare") == 0) {
    return base64_compare(std::stoul(argv[2]));
  }
  // Initialize takes the flags it recognizes out of argc and argv before the benchmarks run.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
