/*
 * Runs sign-in end to end against a loopback account service, together with the pieces it relies
 * on: account address rules, the sealed installation key, the PEM form of its public key and the
 * service reply envelope. SignedInClient bundles the store, key sources, folders and scripted
 * service, and each test builds its own. The tests expect a sign-in to take a generation before
 * calling the service, so a late or concurrent sign-in loses to a newer one with
 * SESSION_CANCELLED, as in the store tests. Failed sign-ins must leave no session and keep damaged
 * key files untouched.
 */
#include <ctime>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "session/account_address.hpp"
#include "session/installation_key.hpp"
#include "session/service_envelope.hpp"
#include "session/sign_in.hpp"
#include "session_e2e_support.hpp"

namespace calvisk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::json_reply;
using test::Reply;

TEST(SignIn, AnswersWithPlaceholdersAndStoresTheRealSession) {
  test::SignedInClient client;
  auto answer = client.sign_in();
  ASSERT_TRUE(answer) << answer.error();
  // The page only ever sees the placeholder "managed-session" for token and key; the real token
  // stays in the store.
  EXPECT_EQ(answer->dump(),
            R"({"data":{"heartbeat":{"data":{"status":"connected"},"success":true},"login":{"data":{"accessToken":"managed-session","apiKey":"managed-session","apiKeyLoaded":true,"session":{"generation":1,"heartbeatIntervalSeconds":60,"id":"sess-1","maxConcurrentDevices":3,"offlineAfterSeconds":180,"onlineDevices":1},"user":{"id":1024,"username":"alice"}},"success":true}},"success":true})");
  auto stored = current_session_snapshot(client.store);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->user_id, "1024");
  EXPECT_EQ(stored->access_token, client.service.current_token("sess-1"));
  EXPECT_EQ(stored->gateway_base_url, client.service.url("/gateway/newapi"));
  // The real token must not appear anywhere in the answer text.
  EXPECT_EQ(answer->dump().find(stored->access_token), std::string::npos);

  auto login = client.service.requests("/api/client/login");
  ASSERT_EQ(login.size(), 1u);
  json body = json::parse(login[0].body);
  // The reported address comes from the service's public-ip lookup.
  EXPECT_EQ(body["reportedPublicIp"], "203.0.113.7");
  EXPECT_EQ(body["deviceHash"], "unknown-device");
  EXPECT_EQ(body["deviceCode"], "unknown-device");
  EXPECT_EQ(body["deviceName"], "");
  EXPECT_EQ(body["appName"], "OrvaneAI-Calvisk绘图");
  // The service receives the installation key's public half as PEM, so it can check later signed
  // requests.
  EXPECT_EQ(body["installationPublicKey"], public_key_to_pem(stored->signing_key->public_key()));
  // Pinning the body at 11 fields makes any added or dropped field fail the test.
  EXPECT_EQ(body.size(), 11u);
}

TEST(SignIn, FailedRepliesGiveTheirTexts) {
  struct Case {
    const char* name;
    Reply reply;
    std::string expected;
  };
  // Covers empty, HTML and non-JSON bodies, a message taken from the reply, a non-string message
  // falling back to the generic failure text, an explicit failure, and a success without the
  // gateway address.
  const Case cases[] = {
      {"empty 200", Reply{.status = 200, .body = ""}, "登录响应为空（HTTP 200）"},
      {"502 html", test::html_error(502), "服务端暂不可用（HTTP 502），请检查服务端容器和反向代理"},
      {"text 400", Reply{.status = 400, .body = "nope"}, "登录响应格式异常（HTTP 400）"},
      {"400 with message", json_reply(400, {{"success", false}, {"message", "账号已停用"}}), "账号已停用"},
      {"401 numeric message", json_reply(401, {{"message", 5}}), "登录失败"},
      {"200 success false", json_reply(200, {{"success", false}}), "登录失败"},
      {"no gateway address",
       json_reply(200, {{"success", true},
                        {"data", {{"session", {{"id", "x"}, {"accessToken", "a.b.c"}}}, {"user", {{"id", 1}}}}}}),
       "登录成功但缺少安全会话信息"},
  };
  for (const auto& c : cases) {
    // A fresh client per case, so no case can inherit a session from another.
    test::SignedInClient client;
    client.service.script("/api/client/login", c.reply);
    auto answer = client.sign_in();
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error(), c.expected) << c.name;
    // A failed sign-in must leave no session in the store.
    EXPECT_EQ(current_session_snapshot(client.store).error(), "登录会话已失效，请重新登录") << c.name;
  }
}

TEST(SignIn, PublicAddressFailuresDoNotStopIt) {
  // A 404 and a blank ip must each leave reportedPublicIp null instead of failing the sign-in.
  const Reply lookups[] = {Reply{.status = 404, .body = "x"}, json_reply(200, {{"data", {{"ip", "  "}}}})};
  for (const auto& lookup : lookups) {
    test::SignedInClient client;
    client.service.script("/api/client/public-ip", lookup);
    ASSERT_TRUE(client.sign_in());
    EXPECT_TRUE(json::parse(client.service.requests("/api/client/login")[0].body)["reportedPublicIp"].is_null());
  }
}

TEST(SignIn, ALaterSignInWinsOverOneWaitingForItsReply) {
  test::SignedInClient client;
  client.service.add_user("bob", "pw-2", "u-bob");
  // The lambda runs once, building a single good reply held back by 1.5s.
  client.service.script("/api/client/login", [&] {
    // The first login's reply is a good one, but late; meanwhile the second sign-in completes.
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    auto stamp = [](std::chrono::sys_seconds t) {
      std::time_t tt = std::chrono::system_clock::to_time_t(t);
      char text[32];
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&tt));
      return std::string(text);
    };
    json session{{"id", "sess-late"},
                 {"accessToken", client.service.mint_token("sess-late", "1024")},
                 {"gatewayBaseUrl", client.service.url("/gateway/newapi")},
                 {"serverTime", stamp(now)},
                 {"leaseExpiresAt", stamp(now + 300s)}};
    Reply slow = json_reply(200, {{"success", true}, {"data", {{"session", session}, {"user", {{"id", 1024}}}}}});
    slow.delay = 1500ms;
    return slow;
  }());
  auto first = Runtime::instance().spawn([&] { return client.sign_in(); });
  // Wait until the first request is at the service before starting the second.
  while (client.service.requests("/api/client/login").empty()) std::this_thread::sleep_for(10ms);
  ClientLoginRequest second_request = client.login_request();
  second_request.username = "bob";
  second_request.password = "pw-2";
  // The second sign-in runs on this thread and finishes while the first still waits for its reply.
  auto second = client_login(client.store, client.keys(), second_request);
  ASSERT_TRUE(second) << second.error();
  auto first_answer = first.join();
  // The first took the older generation, so its good reply arrives too late to be stored.
  ASSERT_FALSE(first_answer);
  EXPECT_EQ(first_answer.error(), "SESSION_CANCELLED");
  // "u-bob" is the id the service was given for bob.
  EXPECT_EQ(current_session_snapshot(client.store)->user_id, "u-bob");
}

TEST(SignIn, TwoSignInsAtOnceStoreOnlyTheLaterOne) {
  test::SignedInClient client;
  // Read first, so the test does not depend on generations taken before it.
  std::uint64_t before = client.store.generation();
  auto a = Runtime::instance().spawn([&] { return client.sign_in(); });
  auto b = Runtime::instance().spawn([&] { return client.sign_in(); });
  auto ra = a.join();
  auto rb = b.join();
  // Both generations were taken; only the session of the higher one may be stored.
  auto stored = current_session_snapshot(client.store);
  ASSERT_TRUE(stored);
  // Both sign-ins reset the store, so the winner's generation is before + 2.
  EXPECT_EQ(stored->generation, before + 2);
  // Both may succeed if one stores before the other resets, but at least one must, and a loser may
  // only fail by cancellation.
  EXPECT_EQ(int(ra.has_value()) + int(rb.has_value()) >= 1, true);
  for (auto* r : {&ra, &rb}) {
    if (!r->has_value()) {
      EXPECT_EQ(r->error(), "SESSION_CANCELLED");
    }
  }
}

TEST(AccountAddress, NormalizationAndTransportRule) {
  // Surrounding whitespace and trailing slashes are stripped.
  EXPECT_EQ(normalize_account_base_url("  https://acct.example.com///  "), "https://acct.example.com");
  EXPECT_EQ(normalize_account_base_url(std::nullopt), "http://127.0.0.1:3001");
  EXPECT_EQ(normalize_account_base_url("   "), "http://127.0.0.1:3001");
  // An address of only slashes is not blank, so it is stripped to empty rather than replaced by
  // the default.
  EXPECT_EQ(normalize_account_base_url("///"), "");
  struct Case {
    const char* address;
    const char* error;  // nullptr: accepted
  };
  // Plain HTTP passes only for loopback hosts (127.x addresses, localhost, [::1]); a name merely
  // starting with 127, a private address and other schemes are refused.
  const Case cases[] = {
      {"https://acct.example.com/api/client/login", nullptr},
      {"http://127.0.0.1:3001/api/client/login", nullptr},
      {"http://127.8.9.10/api/client/login", nullptr},
      {"http://localhost:8080/api/client/login", nullptr},
      {"http://[::1]:8080/api/client/login", nullptr},
      {"http://acct.example.com/api/client/login", "服务端地址无效: 仅允许 HTTPS 地址（本机地址除外）"},
      {"http://127.example.com/api/client/login", "服务端地址无效: 仅允许 HTTPS 地址（本机地址除外）"},
      {"http://10.0.0.1/api/client/login", "服务端地址无效: 仅允许 HTTPS 地址（本机地址除外）"},
      {"ftp://127.0.0.1/api/client/login", "服务端地址无效: 仅允许 HTTPS 地址（本机地址除外）"},
      {"/api/client/login", "服务端地址无效: relative URL without a base"},
  };
  for (const auto& c : cases) {
    auto url = parse_account_url(c.address);
    if (c.error == nullptr) {
      EXPECT_TRUE(url) << c.address;
    } else {
      ASSERT_FALSE(url) << c.address;
      EXPECT_EQ(url.error(), c.error) << c.address;
    }
  }
}

TEST(SignIn, PlainHttpToARemoteHostSendsNothing) {
  test::SignedInClient client;
  ClientLoginRequest request = client.login_request();
  request.server_url = "http://acct.example.invalid";
  // The remote plain-HTTP address is refused by the transport rule, so the call ends with that
  // text.
  auto answer = client_login(client.store, client.keys(), request);
  EXPECT_EQ(answer.error(), "服务端地址无效: 仅允许 HTTPS 地址（本机地址除外）");
}

TEST(InstallationKey, MadeOnceSealedAndReused) {
  test::SignedInClient client;
  auto first = load_or_create_installation_key(client.keys());
  ASSERT_TRUE(first) << first.error();
  auto path = client.folders.roaming_data() / "installation-session-key.bin";
  ASSERT_TRUE(std::filesystem::is_regular_file(path));
  EXPECT_NE(std::filesystem::file_size(path), 32u);  // sealed, not the plain seed
  auto second = load_or_create_installation_key(client.keys());
  ASSERT_TRUE(second);
  // The second call reads the saved file back, giving the same public key.
  EXPECT_EQ(first->public_key(), second->public_key());
}

TEST(InstallationKey, DamagedFileIsReportedAndKept) {
  test::SignedInClient client;
  auto dir = client.folders.roaming_data();
  std::filesystem::create_directories(dir);
  // Seeds one byte either side of 32, properly sealed, so only their length is wrong.
  for (std::size_t size : {31u, 33u}) {
    auto sealed = client.protection.seal(std::vector<std::uint8_t>(size, 1));
    ASSERT_TRUE(sealed);
    auto path = dir / "installation-session-key.bin";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(sealed->data()), sealed->size());
    auto before = std::filesystem::file_size(path);
    EXPECT_EQ(load_or_create_installation_key(client.keys()).error(), "安装密钥格式无效");
    EXPECT_EQ(client.sign_in().error(), "安装密钥格式无效");
    // The damaged file is left as it was.
    EXPECT_EQ(std::filesystem::file_size(path), before);
  }
}

TEST(InstallationKey, DirectoryInTheWayFailsTheSave) {
  test::SignedInClient client;
  auto path = client.folders.roaming_data() / "installation-session-key.bin";
  // A directory at the key's path makes the save fail, with the save prefix followed by the
  // system's text.
  std::filesystem::create_directories(path / "inside");
  auto key = load_or_create_installation_key(client.keys());
  ASSERT_FALSE(key);
  EXPECT_TRUE(key.error().starts_with("保存安装密钥失败: ")) << key.error();
}

TEST(InstallationKey, AFolderThatCannotBeMadeGivesTheSystemsTextAlone) {
  struct Case {
    std::string label;
    bool parent_is_file;
  };
  for (const Case& c : {Case{"the folder is a file", false}, Case{"a parent is a file", true}}) {
    SCOPED_TRACE(c.label);
    test::SignedInClient client;
    auto folder = client.folders.roaming_data();
    // In one case the config folder itself is a plain file, in the other its parent is; both must
    // give the prefix plus the system's text.
    auto blocker = c.parent_is_file ? folder.parent_path() : folder;
    std::filesystem::remove_all(blocker);
    std::filesystem::create_directories(blocker.parent_path());
    std::ofstream(blocker) << "in the way";
    auto key = load_or_create_installation_key(client.keys());
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), "创建应用配置目录失败: Not a directory");
  }
}

TEST(InstallationKey, ConcurrentFirstSignInsAgreeOnOneKey) {
  test::SignedInClient client;
  std::vector<TaskHandle<Ed25519Key>> tasks;
  for (int i = 0; i < 8; ++i) {
    // Eight concurrent first loads must all end with the same public key.
    tasks.push_back(Runtime::instance().spawn([&] { return load_or_create_installation_key(client.keys()); }));
  }
  std::optional<Ed25519PublicKey> first;
  for (auto& task : tasks) {
    auto key = task.join();
    ASSERT_TRUE(key) << key.error();
    if (!first) first = key->public_key();
    EXPECT_EQ(key->public_key(), *first);
  }
}

TEST(PublicKeyPem, ThreeLinesOfTheSpki) {
  // An all-zero seed gives a fixed key, so the PEM can be compared verbatim.
  auto key = Ed25519Key::from_seed(std::string(32, '\0'));
  std::string pem = public_key_to_pem(key->public_key());
  EXPECT_EQ(pem,
            "-----BEGIN PUBLIC KEY-----\n"
            "MCowBQYDK2VwAyEAO2onvM62pC1io6jQKm8Nc2UyFXcd4kOmOsBIoYtZ2ik=\n"
            "-----END PUBLIC KEY-----\n");
}

TEST(ServiceEnvelope, OutcomeAndErrorRules) {
  struct Case {
    int status;
    const char* body;
    bool success;
    const char* rule_a;
    const char* rule_b;
  };
  // A reply fails only on boolean false or a non-2xx status. Rule A uses the fallback for a blank
  // string message, skips a non-string message to use error and then detail, and skips an error
  // that is not a string. Rule B returns any string message, even blank or empty, and otherwise
  // the fallback.
  const Case cases[] = {
      {200, R"({"data":1})", true, "注册", "固定"},
      {200, R"({"success":"false"})", true, "注册", "固定"},
      {200, R"({"success":null})", true, "注册", "固定"},
      {200, R"({"success":false})", false, "注册", "固定"},
      {400, R"({"success":true})", false, "注册", "固定"},
      {400, R"({"message":"  ","error":"坏了"})", false, "注册", "  "},
      {400, R"({"message":5,"error":"坏了"})", false, "坏了", "固定"},
      {400, R"({"error":{"code":"X"},"detail":"细节"})", false, "细节", "固定"},
      {404, R"({"message":""})", false, "注册", ""},
      {404, R"({"message":{"a":1}})", false, "注册", "固定"},
  };
  for (const auto& c : cases) {
    json reply = json::parse(c.body);
    EXPECT_EQ(envelope_succeeded(c.status, reply), c.success) << c.body;
    EXPECT_EQ(envelope_error_rule_a(reply, "注册"), c.rule_a) << c.body;
    EXPECT_EQ(envelope_error_rule_b(reply, "固定"), c.rule_b) << c.body;
  }
  // At 5xx a body that is not JSON gives the service-unavailable text.
  EXPECT_EQ(parse_account_response_json("延时检测", 503, "<html>").error(),
            "服务端暂不可用（HTTP 503），请检查服务端容器和反向代理");
  EXPECT_EQ(parse_account_response_json("延时检测", 200, "").error(), "延时检测响应为空（HTTP 200）");
  // An empty body and a whitespace-only body give different texts.
  EXPECT_EQ(parse_account_response_json("延时检测", 200, "  ").error(), "延时检测响应格式异常（HTTP 200）");
  // Valid JSON parses even at status 500; judging the status is left to the envelope rules.
  EXPECT_EQ(parse_account_response_json("延时检测", 500, R"({"a":1})")->dump(), R"({"a":1})");
}

}  // namespace
}  // namespace calvisk
