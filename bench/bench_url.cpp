// URL parses per second over a mixed corpus of the addresses the client handles.
#include <benchmark/benchmark.h>

#include <string_view>

#include "net/url.hpp"

namespace {

constexpr std::string_view kAbsolute[] = {
    "https://api.example.com/v1/images/generations",
    "https://relay.example.net/gateway/newapi/v1/videos/generations?model=grok&quality=high",
    "http://localhost:8080/gateway/newapi/",
    "http://127.1:3000/api/v3/contents/generations/tasks",
    "http://[::1]:3000/v1beta/models/gemini-pro:generateContent?key=abc",
    "https://[2001:db8::8a2e:370:7334]/a/b/../c",
    "HTTPS://User:Pass@Example.COM:443/Path%20With%20Spaces/?q=a b&x=1#frag",
    "https://b\xC3\xBC" "cher.example/katalog?sort=asc",
    "https://\xE4\xBE\x8B\xE3\x81\x88.\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88/path",
    "http://0x7f.0.0.1/health",
    "https://cdn.example.com/assets/2024/06/room-render-final-v3.png?w=1024&h=768&fmt=webp",
    "  https://example.com/trim/me  ",
    "mailto:design@example.com",
    "data:image/png;base64,iVBORw0KGgo=",
    "file:///home/user/Documents/render.png",
};

constexpr std::string_view kRelative[] = {
    "v1/videos/generations", "v1/videos/task-0123456789", "../v1/images/edits", "/api/v3/images/generations?x=1",
    "//other.example/x",
};

void BM_UrlParseMixed(benchmark::State& state) {
  const auto base = calvisk::Url::parse("https://relay.example.net/gateway/newapi/");
  std::int64_t items = 0;
  for (auto _ : state) {
    for (std::string_view input : kAbsolute) {
      auto url = calvisk::Url::parse(input);
      benchmark::DoNotOptimize(url);
    }
    for (std::string_view input : kRelative) {
      auto url = calvisk::Url::parse(input, &*base);
      benchmark::DoNotOptimize(url);
    }
    items += std::size(kAbsolute) + std::size(kRelative);
  }
  state.SetItemsProcessed(items);
}
BENCHMARK(BM_UrlParseMixed);

void BM_UrlParseAsciiHttps(benchmark::State& state) {
  std::int64_t items = 0;
  for (auto _ : state) {
    auto url = calvisk::Url::parse(kAbsolute[1]);
    benchmark::DoNotOptimize(url);
    ++items;
  }
  state.SetItemsProcessed(items);
}
BENCHMARK(BM_UrlParseAsciiHttps);

}  // namespace

BENCHMARK_MAIN();
