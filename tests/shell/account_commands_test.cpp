// The account commands through the dispatcher against the loopback account service: answer shapes, and
// no real credential in any answer.
#include <gtest/gtest.h>

#include "platform/fake/fake_data_protection.hpp"
#include "platform/fake/temp_home.hpp"
#include "shell_app_fixture.hpp"
#include "support/account_service.hpp"

namespace calvisk {
namespace {

using nlohmann::json;
using test::Result;
using test::rejected;

class AccountCommands : public testing::Test {
 protected:
  // The test's own folders and data protection are handed to the app before it starts; the service
  // gets one user and one invite.
  void SetUp() override {
    app.state.services.folders = &folders;
    app.state.services.protection = &protection;
    app.start();
    service.add_user("alice", "pw-1", 1024);
    service.add_invite("INVITE-1");
  }

  // Every answer or error text is kept so expect_no_token_in_answers can scan them all.
  Result call(const std::string& command, json request) {
    auto answer = app.call(command, json{{"request", std::move(request)}});
    answers.push_back(answer ? answer->dump() : answer.error());
    return answer;
  }
  Result sign_in() {
    return call("client_login", {{"password", "pw-1"}, {"server_url", service.base_url()}, {"username", "alice"}});
  }
  // What a page would send: the placeholder token, never the real one.
  json page_credentials() const {
    return {{"access_token", "managed-session"}, {"server_url", service.base_url()}, {"user_id", "1024"}};
  }
  void expect_no_token_in_answers() {
    const std::string token = service.current_token("sess-1");
    // An empty token would make the scan below fail, so it must exist, which means the sign-in
    // reached the service.
    ASSERT_FALSE(token.empty());
    for (const auto& text : answers) EXPECT_EQ(text.find(token), std::string::npos) << text;
  }

  // Declared before `folders`, which is initialised from it.
  TempHome home;
  XdgFolders folders = home.folders();
  FakeDataProtection protection;
  test::AccountService service;
  test::ShellApp app;
  std::vector<std::string> answers;
};

// Invite checks, registration and config need no session, while an account-bound command is
// refused and logout reports nothing released.
TEST_F(AccountCommands, FormsBeforeSignIn) {
  EXPECT_EQ(call("client_validate_invite", {{"invite_code", "INVITE-1"}, {"server_url", service.base_url()}}),
            Result(json{{"data", {{"valid", true}}}, {"success", true}}));
  EXPECT_EQ(call("client_validate_invite", {{"invite_code", "nope"}, {"server_url", service.base_url()}}),
            rejected("邀请码无效"));
  EXPECT_EQ(call("client_register", {{"confirm_password", "p"},
                                     {"email", "b@example.com"},
                                     {"invite_code", "INVITE-1"},
                                     {"password", "p"},
                                     {"server_url", service.base_url()},
                                     {"username", "bob"}}),
            Result(json{{"data", {{"username", "bob"}}}, {"success", true}}));
  auto config = call("client_config", {{"server_url", service.base_url()}});
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ((*config)["success"], true);
  EXPECT_TRUE((*config)["data"]["config"].is_object());
  // Account-bound commands need a session.
  EXPECT_EQ(call("client_status", page_credentials()), rejected("登录会话已失效，请重新登录"));
  EXPECT_EQ(app.call("client_logout"), Result(json{{"data", {{"released", false}}}, {"success", true}}));
}

TEST_F(AccountCommands, SignedInCommandsAnswerWithoutTheRealToken) {
  auto login = sign_in();
  ASSERT_TRUE(login.has_value()) << login.error();
  EXPECT_EQ((*login)["success"], true);
  EXPECT_EQ((*login)["data"]["login"]["data"]["accessToken"], "managed-session");

  auto status = call("client_status", page_credentials());
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ((*status)["data"]["balance"], 42.5);

  json models_request = page_credentials();
  models_request["model_type"] = "image";
  auto models = call("client_models", models_request);
  ASSERT_TRUE(models.has_value()) << models.error();
  EXPECT_EQ((*models)["data"]["models"], json::array({"gpt-image-1"}));

  auto heartbeat = call("client_heartbeat", page_credentials());
  ASSERT_TRUE(heartbeat.has_value()) << heartbeat.error();
  EXPECT_EQ((*heartbeat)["success"], true);

  for (json args : {json::object(), json(nullptr)}) {
    // The latency command accepts both an empty object and null as arguments.
    auto latency = app.call("client_latency", args);
    ASSERT_TRUE(latency.has_value()) << latency.error();
    EXPECT_EQ((*latency)["success"], true);
    EXPECT_TRUE((*latency)["data"]["latencyMs"].is_number_float()) << latency->dump();
  }
  expect_no_token_in_answers();
  // Signed requests were accepted at least three times, and none was refused.
  EXPECT_GE(service.proofs_accepted(), 3);
  EXPECT_EQ(service.proofs_refused(), 0);

  EXPECT_EQ(app.call("client_logout"), Result(json{{"data", {{"released", true}}}, {"success", true}}));
  // Logout releases the session at the service, which then treats sess-1 as inactive.
  EXPECT_EQ(service.logouts(), 1);
  EXPECT_FALSE(service.session_active("sess-1"));
}

TEST_F(AccountCommands, RecordFailuresAreArgumentErrors) {
  EXPECT_EQ(call("client_login", {{"server_url", service.base_url()}, {"username", "alice"}}),
            rejected("invalid args `request` for command `client_login`: missing field `password`"));
  // The argument error stops the command before any login request reaches the service.
  EXPECT_EQ(service.requests("/api/client/login").size(), 0u);
}

}  // namespace
}  // namespace calvisk
