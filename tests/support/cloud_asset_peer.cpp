/*
 * Acts as a TLS loopback peer for signed POST "/" calls. answer() rebuilds the canonical request
 * from the received query, headers and body, derives an HMAC-SHA256 signature through a date,
 * region, service and "request" key chain, and records every call with the first check that
 * failed. A refused call gets a 401 provider error; otherwise an installed script may answer, and
 * if it does not, the peer serves one page of synthetic groups or assets sized by set_catalog.
 * Catalog, totals flag, script and call log are shared under mutex_, which is released before the
 * script runs.
 */
#include "support/cloud_asset_peer.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstdio>

namespace calvisk::test {
namespace {

using nlohmann::json;

// Writes two lowercase hex digits per byte, so {0x0a, 0xff} becomes "0aff".
std::string hex(const unsigned char* bytes, std::size_t size) {
  std::string out;
  char two[3];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    out += two;
  }
  return out;
}

std::string sha256_of(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return hex(digest, sizeof digest);
}

// Returns raw digest bytes rather than hex, so each result can serve as the next key in the
// signing chain. An empty key passes a pointer to a static byte with length 0, so HMAC never gets
// a null key pointer.
std::string mac(const std::string& key, const std::string& message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  static const unsigned char none = 0;
  HMAC(EVP_sha256(), key.empty() ? static_cast<const void*>(&none) : static_cast<const void*>(key.data()), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &size);
  return std::string(reinterpret_cast<const char*>(out), size);
}

Reply provider_error(int status, const std::string& code, const std::string& message) {
  json body = {{"ResponseMetadata", {{"RequestId", "peer"}, {"Error", {{"Code", code}, {"Message", message}}}}}};
  return Reply{.status = status, .body = body.dump(), .content_type = "application/json"};
}

// "Credential=AK/scope, SignedHeaders=..., Signature=..." after the algorithm and a blank.
std::map<std::string, std::string> authorization_parts(const std::string& value, std::string& algorithm) {
  std::map<std::string, std::string> parts;
  const auto blank = value.find(' ');
  algorithm = value.substr(0, blank);
  if (blank == std::string::npos) return parts;
  std::string rest = value.substr(blank + 1);
  std::size_t start = 0;
  while (start < rest.size()) {
    auto end = rest.find(", ", start);
    if (end == std::string::npos) end = rest.size();
    const std::string item = rest.substr(start, end - start);
    const auto eq = item.find('=');
    if (eq != std::string::npos) parts[item.substr(0, eq)] = item.substr(eq + 1);
    start = end + 2;
  }
  return parts;
}

}  // namespace

// Uses the first eight characters of x_date as the date, for both the scope and the first key in
// the chain; answer() calls this only after x_date has passed the 16-character check.
std::string peer_ark_signature(const std::string& secret, const std::string& x_date, const std::string& canonical) {
  const std::string date = x_date.substr(0, 8);
  const std::string scope = date + "/cn-beijing/ark/request";
  const std::string to_sign = "HMAC-SHA256\n" + x_date + "\n" + scope + "\n" + sha256_of(canonical);
  const std::string k_signing = mac(mac(mac(mac(secret, date), "cn-beijing"), "ark"), "request");
  const std::string signature = mac(k_signing, to_sign);
  return hex(reinterpret_cast<const unsigned char*>(signature.data()), signature.size());
}

// The peer serves only POST "/" over TLS, and every call goes through answer().
CloudAssetPeer::CloudAssetPeer(std::string access_key_id, std::string secret)
    : server_(TestServer::kTls), access_key_id_(std::move(access_key_id)), secret_(std::move(secret)) {
  server_.route("POST", "/", [this](const RecordedRequest& request) { return answer(request); });
}

CloudAssetPeer::~CloudAssetPeer() = default;

// The client's Host header is part of the canonical request, so it must match whatever host the
// client signed.
std::string CloudAssetPeer::host() const { return "127.0.0.1:" + std::to_string(server_.port()); }
std::string CloudAssetPeer::ca_file() const { return server_.ca_file(); }

void CloudAssetPeer::set_catalog(const std::string& group_type, std::uint64_t groups, std::uint64_t assets) {
  std::lock_guard lock(mutex_);
  catalog_[group_type] = {groups, assets};
}

void CloudAssetPeer::report_totals(bool on) {
  std::lock_guard lock(mutex_);
  totals_ = on;
}

void CloudAssetPeer::script(Script pick) {
  std::lock_guard lock(mutex_);
  script_ = std::move(pick);
}

std::vector<CloudAssetCall> CloudAssetPeer::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

Reply CloudAssetPeer::answer(const RecordedRequest& request) {
  CloudAssetCall call;
  // The query as it arrived, which is what was signed.
  const std::string& query = request.query;
  // Takes the text after "Action=" up to the next '&'; with no '&', the unsigned count wraps and
  // substr keeps the rest, so "Action=X" gives "X".
  if (auto at = query.find("Action="); at != std::string::npos) {
    call.action = query.substr(at + 7, query.find('&', at) - at - 7);
  }
  const std::string content_type = request.header("content-type").value_or("");
  const std::string host = request.header("host").value_or("");
  const std::string x_date = request.header("x-date").value_or("");
  const std::string x_hash = request.header("x-content-sha256").value_or("");
  std::string algorithm;
  auto parts = authorization_parts(request.header("authorization").value_or(""), algorithm);

  const std::string body_hash = sha256_of(request.body);
  // The x-content-sha256 line uses the hash computed here, not the header value; the header is
  // compared with it separately below.
  const std::string canonical = "POST\n/\n" + query + "\ncontent-type:" + content_type + "\nhost:" + host +
                                "\nx-content-sha256:" + body_hash + "\nx-date:" + x_date +
                                "\n\ncontent-type;host;x-content-sha256;x-date\n" + body_hash;
  const std::string credential_scope = x_date.size() >= 8 ? x_date.substr(0, 8) + "/cn-beijing/ark/request" : "";
  // The first failing check names the refusal, so a short x_date is reported as "x-date" before
  // the credential scope, which would be empty, is compared.
  if (algorithm != "HMAC-SHA256") call.refusal = "algorithm";
  else if (content_type != "application/json") call.refusal = "content-type";
  else if (x_hash != body_hash) call.refusal = "x-content-sha256";
  else if (x_date.size() != 16) call.refusal = "x-date";
  else if (parts["Credential"] != access_key_id_ + "/" + credential_scope) call.refusal = "credential";
  else if (parts["SignedHeaders"] != "content-type;host;x-content-sha256;x-date") call.refusal = "signed headers";
  else if (parts["Signature"] != peer_ark_signature(secret_, x_date, canonical)) call.refusal = "signature";
  else if (query != "Action=" + call.action + "&Version=2024-01-01") call.refusal = "query";
  call.signature_ok = call.refusal.empty();

  // Parsing without exceptions turns a malformed body into a discarded value, so the paging fields
  // keep their zero defaults.
  call.body = json::parse(request.body, nullptr, false);
  if (call.body.is_object()) {
    call.group_type = call.body.value("/Filter/GroupType"_json_pointer, std::string());
    call.page = call.body.value("PageNumber", std::uint64_t{0});
    call.page_size = call.body.value("PageSize", std::uint64_t{0});
    call.project_name = call.body.value("ProjectName", std::string());
  }

  Script script;
  std::pair<std::uint64_t, std::uint64_t> sizes{0, 0};
  bool totals = true;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    script = script_;
    if (auto it = catalog_.find(call.group_type); it != catalog_.end()) sizes = it->second;
    totals = totals_;
  }
  // Refused signatures are answered here before any script, so a script sees only calls whose
  // signature passed.
  if (!call.signature_ok) {
    return provider_error(401, "SignatureDoesNotMatch", "The request signature we calculated does not match (" +
                                                            call.refusal + ")");
  }
  if (script) {
    if (auto reply = script(call)) return *reply;
  }

  // Any action other than ListAssetGroups is served from the asset count.
  const bool groups = call.action == "ListAssetGroups";
  const std::uint64_t total = groups ? sizes.first : sizes.second;
  const std::uint64_t size = call.page_size == 0 ? 10 : call.page_size;
  // PageSize 0 means 10, and PageNumber 0 acts like page 1. Example: 25 assets, PageSize 10,
  // PageNumber 3 gives first = 20 and items 21 to 25; page 4 starts at 30 and is empty.
  const std::uint64_t first = call.page == 0 ? 0 : (call.page - 1) * size;
  json items = json::array();
  for (std::uint64_t i = first; i < total && i < first + size; ++i) {
    const std::string n = std::to_string(i + 1);
    if (groups) {
      items.push_back({{"Id", call.group_type + "-g" + n}, {"Name", "group " + n}, {"Description", "d" + n},
                       {"GroupType", call.group_type}, {"ProjectName", call.project_name}});
    } else {
      // Every asset names the first group of its type as its GroupId.
      items.push_back({{"Id", call.group_type + "-a" + n}, {"Name", "asset " + n}, {"GroupId", call.group_type + "-g1"},
                       {"AssetType", "Image"}, {"Status", "Active"}, {"URL", "https://cdn.example/" + n + ".png"},
                       {"ProjectName", call.project_name}});
    }
  }
  // PageNumber is echoed as sent, while PageSize reports the effective size, for example 10 when
  // the request sent 0.
  json result = {{"Items", std::move(items)}, {"PageNumber", call.page}, {"PageSize", size}};
  // With totals off, TotalCount is omitted, and the client must find the end from a short or empty
  // page.
  if (totals) result["TotalCount"] = total;
  json body = {{"ResponseMetadata", {{"RequestId", "peer"}, {"Action", call.action}}}, {"Result", std::move(result)}};
  return Reply{.status = 200, .body = body.dump(), .content_type = "application/json"};
}

}  // namespace calvisk::test
