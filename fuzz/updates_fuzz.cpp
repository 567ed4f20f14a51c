// The update section and installer addresses against plain statements of their rules: two sections are
// equal only as JSON values of the same kinds (1 and 1.0 differ, key order does not count), and storing
// a different one cancels the running download and forgets the downloaded installer; a route is chosen
// only when updates are available and its mode is "internal"; an installer address is https, or http on
// a loopback host, without credentials; a redirect chain follows at most four hops, never leaves for a
// bad address, and reaches a loopback host only from one.
//
// Input: two texts separated by a NUL byte. Both are read as sections (JSON); the first also as an
// address, the lines of the second as a redirect chain.
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "fuzz_check.hpp"
#include "fuzz_files.hpp"
#include "session/update_manifest.hpp"
#include "updates/update_routes.hpp"
#include "updates/update_state.hpp"

using namespace calvisk;
using nlohmann::json;

namespace {

bool equal_values(const json& a, const json& b) {
  if (a.type() != b.type()) return false;  // the type tells unsigned, negative integer and float apart
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      const json* other = json_member(b, key);
      if (!other || !equal_values(value, *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!equal_values(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

bool loopback(const Url& url) {
  return !url.host_is_null() && (url.host() == "localhost" || url.host() == "127.0.0.1" || url.host() == "[::1]");
}

std::expected<std::string, std::string> installer_rule(std::string_view text) {
  auto url = Url::parse(text);
  if (!url) return std::unexpected(std::string("安装包地址无效"));
  if (!url->username().empty() || !url->password().empty()) return std::unexpected(std::string("内置下载必须使用HTTPS安装包直链"));
  if (url->scheme() == "https" || (url->scheme() == "http" && loopback(*url))) return url->href();
  return std::unexpected(std::string("内置下载必须使用HTTPS安装包直链"));
}

void check_address(std::string_view text) {
  auto got = validate_installer_url(text);
  auto expected = installer_rule(text);
  FUZZ_CHECK(got.has_value() == expected.has_value(), "installer address rule");
  if (got) {
    FUZZ_CHECK(got->href() == *expected, "installer address");
    FUZZ_CHECK(is_installer_loopback_host(*got) == loopback(*got), "loopback rule");
  } else {
    FUZZ_CHECK(got.error() == expected.error(), "installer address text");
  }
}

std::expected<std::string, std::string> route_rule(const json& manifest, std::string_view route) {
  const json* available = json_member(manifest, "updateAvailable");
  if (!available || *available != json(true)) return std::unexpected(std::string("请先检查新版本"));
  std::string_view mode_key, url_key;
  if (route == "primary") {
    mode_key = "downloadMode";
    url_key = "downloadUrl";
  } else if (route == "backup") {
    mode_key = "backupDownloadMode";
    url_key = "backupDownloadUrl";
  } else {
    return std::unexpected(std::string("下载线路无效"));
  }
  const json* mode = json_member(manifest, mode_key);
  if (!mode || *mode != json("internal")) return std::unexpected(std::string("此线路需要打开下载页面"));
  const json* url = json_member(manifest, url_key);
  return installer_rule(url && url->is_string() ? url->get_ref<const std::string&>() : std::string());
}

void check_routes(const json& manifest, std::string_view other_name) {
  for (const std::string_view route : {std::string_view("primary"), std::string_view("backup"), other_name}) {
    auto got = select_update_route(manifest, route);
    auto expected = route_rule(manifest, route);
    FUZZ_CHECK(got.has_value() == expected.has_value(), "route choice");
    FUZZ_CHECK(got ? got->href() == *expected : got.error() == expected.error(), "route choice result");
  }
}

void check_redirects(std::string_view start, std::string_view chain) {
  const auto first = Url::parse(start);
  const bool from_loopback = first && loopback(*first);
  const RedirectPolicy policy = installer_redirect_policy(from_loopback);
  FUZZ_CHECK(policy.follow, "installer downloads follow redirects");
  int requested = 1;
  std::string from(start);
  while (!chain.empty()) {
    const std::size_t end = chain.find('\n');
    const std::string target(chain.substr(0, end));
    chain = end == std::string_view::npos ? std::string_view() : chain.substr(end + 1);
    const auto url = installer_rule(target);
    const bool follow = requested <= 4 && url && (from_loopback || !loopback(*Url::parse(target)));
    FUZZ_CHECK(policy.check(from, target) == follow, "redirect rule");
    if (!follow) return;  // a refusal ends the request
    ++requested;
    from = target;
  }
}

// Storing b after a: a different section cancels the download and deletes the recorded installer.
void check_store(const json& a, const json& b) {
  const bool equal = equal_values(a, b);
  FUZZ_CHECK(manifest_values_equal(a, b) == equal && manifest_values_equal(b, a) == equal, "section equality");
  UpdateState state;
  state.store_manifest(a);
  const auto download = std::make_shared<ActiveUpdateDownload>("op-1");
  const std::filesystem::path installer = fuzz::PrivateFolder::path() / "installer.exe";
  fuzz::write_bytes(installer, "MZ");
  {
    auto record = state.lock();
    FUZZ_CHECK(record.has_value(), "the update state is broken");
    (*record)->active = download;
    (*record)->finished = FinishedUpdatePackage{"op-0", installer, std::string(64, '0'), "1.0", false};
  }
  state.store_manifest(b);
  FUZZ_CHECK(download->cancelled.load() == !equal, "a download was cancelled for an equal section, or kept for another");
  FUZZ_CHECK(std::filesystem::exists(installer) == equal, "an installer was deleted for an equal section, or kept");
  auto record = state.lock();
  FUZZ_CHECK(record && (*record)->finished.has_value() == equal, "the recorded installer");
  FUZZ_CHECK(equal_values((*record)->manifest, equal ? a : b), "the stored section");
  std::error_code ignored;
  std::filesystem::remove(installer, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [first, second] = fuzz::split_at_nul(fuzz::as_text(data, size));
  check_address(first);
  check_address(second);
  check_redirects(first, second);
  auto a = json_parse(first);
  auto b = json_parse(second);
  if (a) check_routes(*a, second);
  if (b) check_routes(*b, first);
  if (a && b) check_store(*a, *b);
  if (a) check_store(*a, *a);
  return 0;
}
