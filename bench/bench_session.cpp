// Proof signing rate, and one guarded, authorised GET against the loopback account service next to
// the same authorised GET without the guard, and a bare GET to a plain loopback server.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "core/ed25519.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "platform/fake/temp_home.hpp"
#include "platform/linux/key_file_protection.hpp"
#include "platform/linux/xdg_folders.hpp"
#include "session/credential_gate.hpp"
#include "session/guarded_request.hpp"
#include "session/request_proof.hpp"
#include "session/session_store.hpp"
#include "session/sign_in.hpp"
#include "support/account_service.hpp"

namespace {

using namespace calvisk;

void BM_ProofSigning(benchmark::State& state) {
  auto key = *Ed25519Key::generate();
  auto url = *Url::parse("https://acct.example.com/gateway/newapi/v1/images/generations");
  for (auto _ : state) benchmark::DoNotOptimize(build_dpop_proof(key, "POST", url));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProofSigning);

struct SignedIn {
  SignedIn()
      : folders(home.folders()), protection(folders.key_folder()) {
    service.add_user("bench", "pw", 7);
    ClientLoginRequest request;
    request.server_url = service.base_url();
    request.username = "bench";
    request.password = "pw";
    ok = client_login(store, {&folders, &protection}, request).has_value();
  }
  TempHome home;
  XdgFolders folders;
  KeyFileProtection protection;
  SessionStore store;
  test::AccountService service;
  bool ok = false;
};

void BM_GuardedAuthorisedGet(benchmark::State& state) {
  SignedIn client;
  if (!client.ok) return state.SkipWithError("sign-in failed");
  const std::string url = client.service.url("/gateway/newapi/echo");
  for (auto _ : state) {
    auto request = authorize_session_request(client.store, HttpClient{}, HttpRequest{"GET", url});
    auto response = send_with_session_guard(std::move(*request));
    if (!response) return state.SkipWithError("send failed");
    benchmark::DoNotOptimize(read_body_with_session_guard(std::move(*response)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GuardedAuthorisedGet)->UseRealTime();

// The same authorised request sent straight through the client: what the guard itself costs.
void BM_UnguardedAuthorisedGet(benchmark::State& state) {
  SignedIn client;
  if (!client.ok) return state.SkipWithError("sign-in failed");
  const std::string url = client.service.url("/gateway/newapi/echo");
  for (auto _ : state) {
    auto request = authorize_session_request(client.store, HttpClient{}, HttpRequest{"GET", url});
    auto response = request->client().perform(request->request(), request->options());
    if (!response || response->status != 200) return state.SkipWithError("send failed");
    benchmark::DoNotOptimize(response);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnguardedAuthorisedGet)->UseRealTime();

void BM_BareGet(benchmark::State& state) {
  test::TestServer server;
  server.reply("GET", "/gateway/newapi/echo", test::json_reply(200, {{"success", true}, {"data", {{"method", "GET"}}}}));
  const std::string url = server.url("/gateway/newapi/echo");
  HttpClient client;
  for (auto _ : state) benchmark::DoNotOptimize(client.perform(HttpRequest{"GET", url}));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareGet)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
