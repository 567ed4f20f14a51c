#pragma once
// What the update tests share: an update state of their own, a temporary cache folder, the loopback
// installer host, a manifest that points at it, and progress events recorded with their arrival time.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/sha256.hpp"
#include "core/text.hpp"
#include "platform/fake/fake_folders.hpp"
#include "support/installer_host.hpp"
#include "support/test_tls.hpp"
#include "updates/update_download.hpp"
#include "updates/update_state.hpp"

namespace calvisk::test {

namespace fs = std::filesystem;
using Result = std::expected<nlohmann::json, std::string>;
inline Result rejected(std::string text) { return std::unexpected(std::move(text)); }

struct RecordedEvent {
  std::chrono::steady_clock::time_point at;
  nlohmann::json payload;
};

class UpdateFixture : public testing::Test {
 public:
  UpdateFixture() : root(make_temp_folder("calvisk-updates")), folders(root) {}
  ~UpdateFixture() override { fs::remove_all(root); }

  fs::path downloads() const { return root / "cache" / "update-downloads"; }

  // The update section: available, both routes internal, primary at `url`, backup at the host's
  // "/backup.exe"; "packageSha256" only when given.
  nlohmann::json manifest(const std::string& url, std::optional<std::string> sha256 = std::nullopt) const {
    nlohmann::json m = {{"updateAvailable", true},        {"latestVersion", "2.3.4"},
                        {"downloadMode", "internal"},      {"downloadUrl", url},
                        {"backupDownloadMode", "internal"}, {"backupDownloadUrl", host.url("/backup.exe")}};
    if (sha256) m["packageSha256"] = *sha256;
    return m;
  }

  // Serves `body` at `path` and publishes a manifest with its checksum.
  void publish(const std::string& path, const std::string& body, InstallerReply reply = {}) {
    reply.body = body;
    host.serve(path, reply);
    state.store_manifest(manifest(host.url(path), sha256_hex(body)));
  }

  UpdateDownloadServices services() {
    UpdateDownloadServices s;
    s.folders = &folders;
    s.limits = limits;
    s.ca_file = ca_file;
    s.before_record = before_record;
    s.emit_progress = [this](const nlohmann::json& payload) {
      std::function<void(const nlohmann::json&)> hook;
      {
        std::lock_guard lock(mutex);
        events.push_back({std::chrono::steady_clock::now(), payload});
        hook = on_event;
      }
      if (hook) hook(payload);
    };
    return s;
  }

  Result download(const std::string& route = "primary", const std::string& id = "update-1") {
    return client_update_download(state, services(), route, id);
  }

  std::vector<RecordedEvent> recorded() {
    std::lock_guard lock(mutex);
    return events;
  }

  // Names in the downloads folder.
  std::set<std::string> files() const {
    std::set<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(downloads(), ignored)) names.insert(entry.path().filename());
    return names;
  }

  bool slot_free() {
    auto locked = state.lock();
    return locked && !(*locked)->active;
  }

  std::optional<FinishedUpdatePackage> finished() {
    auto locked = state.lock();
    if (!locked) return std::nullopt;
    return (*locked)->finished;
  }

  static std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path root;
  FakeFolders folders;
  UpdateState state;
  InstallerHost host;
  UpdateDownloadLimits limits;
  std::optional<fs::path> ca_file;
  std::function<void()> before_record;
  std::mutex mutex;
  std::vector<RecordedEvent> events;
  std::function<void(const nlohmann::json&)> on_event;
};

}  // namespace calvisk::test
