#pragma once
// A client signed in to the loopback account service with its model gateway: its own temporary HOME and
// TMPDIR (so that leftover reply files can be counted), a sealed installation key and a session store
// whose events are recorded. The session's lease runs on the real clocks; the gateway's deadlines run on
// the clock given, which a test may move by hand.
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/generation_response.hpp"
#include "platform/fake/temp_home.hpp"
#include "platform/linux/key_file_protection.hpp"
#include "platform/linux/xdg_folders.hpp"
#include "session/session_store.hpp"
#include "session/sign_in.hpp"
#include "support/account_service.hpp"
#include "support/model_gateway.hpp"

namespace calvisk::test {

class GatewayFixture {
 public:
  explicit GatewayFixture(const Clock& gateway_clock = system_clocks())
      : folders(root.folders()),
        protection(folders.key_folder()),
        clock_(gateway_clock) {
    store.set_event_sink([this](std::string name, nlohmann::json payload) {
      std::lock_guard lock(events_mutex_);
      events_.emplace_back(std::move(name), std::move(payload));
    });
    service.add_user("alice", "pw-1", 1024);
  }

  void sign_in() {
    ClientLoginRequest request;
    request.server_url = service.base_url();
    request.username = "alice";
    request.password = "pw-1";
    auto signed_in = client_login(store, {&folders, &protection}, request);
    ASSERT_TRUE(signed_in.has_value()) << signed_in.error();
  }

  GatewayContext context() { return GatewayContext{store, folders, clock_}; }

  // Files left in the private temporary folder.
  std::vector<std::string> leftover_files() const {
    std::vector<std::string> names;
    auto dir = folders.temporary();
    if (!dir) return {"<" + dir.error() + ">"};
    for (const auto& entry : std::filesystem::directory_iterator(*dir)) names.push_back(entry.path().filename());
    return names;
  }

  std::vector<nlohmann::json> event_payloads() {
    std::lock_guard lock(events_mutex_);
    std::vector<nlohmann::json> out;
    for (auto& [name, payload] : events_) out.push_back(payload);
    return out;
  }

  TempHome root;
  XdgFolders folders;
  KeyFileProtection protection;
  SessionStore store;
  AccountService service;
  ModelGateway gateway{service};

 private:
  const Clock& clock_;
  std::mutex events_mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

}  // namespace calvisk::test
