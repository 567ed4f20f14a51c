// Walks over outside input whose cost must grow with the input and no faster. walks_scaling.sh runs the
// modes at n, 2n, 4n and 8n:
//   bench_walks redaction K            seconds to redact a gateway message that repeats the token K times
//                                      (raw and percent-encoded, half each), then the same message
//                                      without the token
//   bench_walks asset-lookups N TIMES  seconds for 1,000 asset lookups, half of them of allowed files and
//                                      half of files in an allowed tree, after N files were each allowed
//                                      TIMES times (as TIMES listings of the same history do)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "bench_measure.hpp"
#include "imagegen/secret_redaction.hpp"
#include "platform/asset_scope.hpp"

namespace {

using namespace calvisk;

// The best of three, so that one slow run on a busy machine does not make the figure.
template <class Fn>
double best_of_three(Fn fn) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, bench::seconds_since(start));
  }
  return best;
}

int redaction(std::size_t k) {
  const std::string token = "sk-Ab+c/d=e";  // encodes differently: "sk-Ab%2Bc%2Fd%3De"
  const std::string encoded = "sk-Ab%2Bc%2Fd%3De";
  std::string with_token;
  std::string without;
  for (std::size_t i = 0; i < k; ++i) {
    with_token += "bad key ";
    with_token += i % 2 == 0 ? token : encoded;
    with_token += "; ";
    without += "bad key ";
    without += std::string(i % 2 == 0 ? token.size() : encoded.size(), 'x');
    without += "; ";
  }
  std::size_t kept = 0;
  const double with_seconds = best_of_three([&] { kept += redact_secret(with_token, token).size(); });
  const double without_seconds = best_of_three([&] { kept += redact_secret(without, token).size(); });
  if (kept == 0) return 1;
  std::cout << with_seconds << ' ' << without_seconds << '\n';
  return 0;
}

int asset_lookups(std::size_t files, std::size_t times) {
  // Paths that need not exist: allowing resolves what exists of them and keeps the rest as written.
  const std::filesystem::path root = std::filesystem::temp_directory_path() / "calvisk-bench-walks";
  const auto listed = [&](std::size_t i) { return root / "project" / ("image-" + std::to_string(i) + ".png"); };
  const auto generated = [&](std::size_t i) { return root / "generated" / ("image-" + std::to_string(i) + ".png"); };
  AssetScope scope;
  scope.add_tree(root / "generated");
  for (std::size_t t = 0; t < times; ++t) {
    for (std::size_t i = 0; i < files; ++i) scope.allow_file(listed(i));
  }
  // Half the requests are for listed files, half for images in the tree of generated ones.
  constexpr std::size_t kLookups = 1000;
  std::size_t found = 0;
  const double seconds = best_of_three([&] {
    for (std::size_t n = 0; n < kLookups; n += 2) {
      found += scope.locate(listed(n * files / kLookups)).has_value();
      found += scope.locate(generated(n)).has_value();
    }
  });
  if (found != 3 * kLookups) {
    std::cerr << "asset lookups found " << found << " of " << 3 * kLookups << '\n';
    return 1;
  }
  std::cout << seconds << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "redaction" && argc == 3) return redaction(std::strtoull(argv[2], nullptr, 10));
  if (mode == "asset-lookups" && argc == 4) {
    return asset_lookups(std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10));
  }
  std::cerr << "usage: bench_walks redaction K | bench_walks asset-lookups FILES TIMES\n";
  return 2;
}
