#pragma once
// A loopback https peer of the provider's asset OpenAPI, for the cloud catalogue: POST "/?Action=..&
// Version=2024-01-01" with a JSON body. It checks every request the way the provider would, with its
// own implementation of the HMAC-SHA256 signature (OpenSSL's HMAC, nothing of the client's signer): the
// body's hash, the canonical request rebuilt from what arrived (query, content-type, host,
// x-content-sha256, x-date), the credential scope and the signature under the secret of the access key
// named. A request that fails the check gets 401 with a ResponseMetadata error.
//
// It serves a catalogue of groups and assets per group type, paged by PageNumber and PageSize, with
// TotalCount in "Result" (or without it, as a switch), and records every call. A script may replace
// the answer of any call.
//
//   CloudAssetPeer peer;                       // access key "AKTEST", secret "SKTEST"
//   peer.set_catalog("AIGC", 3, 250);          // 3 groups, 250 assets
//   settings.cloud_asset_host = peer.host();   settings.http.ca_file = peer.ca_file();
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_server.hpp"

namespace calvisk::test {

struct CloudAssetCall {
  std::string action;
  std::string group_type;
  std::uint64_t page = 0;
  std::uint64_t page_size = 0;
  std::string project_name;
  nlohmann::json body;
  bool signature_ok = false;
  std::string refusal;  // why the signature check failed
};

class CloudAssetPeer {
 public:
  CloudAssetPeer(std::string access_key_id = "AKTEST", std::string secret = "SKTEST");
  ~CloudAssetPeer();
  CloudAssetPeer(const CloudAssetPeer&) = delete;
  CloudAssetPeer& operator=(const CloudAssetPeer&) = delete;

  std::string host() const;     // "127.0.0.1:<port>"
  std::string ca_file() const;  // the test CA to trust

  // `groups` groups and `assets` assets of a group type (ids "<type>-g<n>" and "<type>-a<n>").
  void set_catalog(const std::string& group_type, std::uint64_t groups, std::uint64_t assets);
  // Whether "Result" carries TotalCount (it does by default).
  void report_totals(bool on);
  // A reply for calls that `pick` chooses, instead of the catalogue's page (the signature is still
  // checked first).
  using Script = std::function<std::optional<Reply>(const CloudAssetCall& call)>;
  void script(Script pick);

  std::vector<CloudAssetCall> calls() const;
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

 private:
  Reply answer(const RecordedRequest& request);

  TestServer server_;
  std::string access_key_id_;
  std::string secret_;
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> catalog_;
  bool totals_ = true;
  Script script_;
  std::vector<CloudAssetCall> calls_;
};

// The lower-case hex HMAC-SHA256 signature of the scheme, computed here from its steps.
std::string peer_ark_signature(const std::string& secret, const std::string& x_date, const std::string& canonical);

}  // namespace calvisk::test
