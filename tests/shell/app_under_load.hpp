#pragma once
// The application's own command rows under load: the shell app of shell_app_fixture.hpp with the services
// that the account, video and modeling commands need, a loopback account service with one user, and the
// arguments of the calls the load tests send. A test gives the dispatcher runtimes and bounds of its own.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "modeling/modeling_state.hpp"
#include "platform/fake/fake_data_protection.hpp"
#include "platform/fake/temp_home.hpp"
#include "platform/linux/xdg_folders.hpp"
#include "platform/pending_calls.hpp"
#include "session/account_requests.hpp"
#include "shell_app_fixture.hpp"
#include "support/account_service.hpp"

namespace calvisk::test {

class AppUnderLoad : public testing::Test {
 protected:
  void SetUp() override {
    app.state.services.folders = &folders;
    app.state.services.protection = &protection;
    app.state.services.modeling = &modeling;
    app.start();
    service.add_user("alice", "pw-1", 1024);
  }

  // The dispatcher runs the bodies on `runtime`, with `pending` as every window's bounds.
  void use(Runtime& runtime, PendingCalls& pending) {
    app.state.services.runtime = &runtime;
    app.state.services.pending_calls = &pending;
  }

  // The arguments of the page's sign-in, and the record itself.
  nlohmann::json login_args() const {
    return {{"request", {{"password", "pw-1"}, {"server_url", service.base_url()}, {"username", "alice"}}}};
  }
  ClientLoginRequest login() const {
    ClientLoginRequest request;
    request.server_url = service.base_url();
    request.username = "alice";
    request.password = "pw-1";
    return request;
  }

  TempHome home;
  XdgFolders folders = home.folders();
  FakeDataProtection protection;
  ModelingState modeling{ModelingConfig{}};
  AccountService service;
  ShellApp app;
};

// A provider task creation's record, sent to `base`.
inline nlohmann::json creation_to(const std::string& base) {
  return {{"apiBaseUrl", base}, {"apiKey", "sk-test-key"}, {"model", "doubao-seedance-2-0-260128"},
          {"prompt", "客厅"}, {"ratio", "16:9"}, {"resolution", "720p"}, {"duration", 5},
          {"generateAudio", false}, {"webSearch", false}, {"assets", nlohmann::json::array()}};
}

// The arguments of that creation.
inline nlohmann::json creation_args(const std::string& base) { return {{"request", creation_to(base)}}; }

// The arguments of a configuration fetch from `base`.
inline nlohmann::json config_from(const std::string& base) {
  return {{"request", {{"server_url", base}, {"app_id", "a"}, {"platform", "p"}, {"version", "v"}}}};
}

inline bool delivered(const std::shared_ptr<const FakeAnswer>& answer) { return answer->delivered; }

}  // namespace calvisk::test
