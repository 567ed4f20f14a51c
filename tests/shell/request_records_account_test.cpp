/*
 * Checks how the account request records (login, heartbeat, status, models, config, registration
 * and invite validation) decode from JSON. A table of rejected texts goes through the shared
 * failure helper. Each cause must therefore match whether the text is parsed first or carried as
 * checked argument text. The argument readers then put the key and command in front of that same
 * cause. Valid inputs show that strings are kept as written and that absent or null optional
 * fields come back as none.
 */
#include "shell/request_records_account.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record_failure_cases.hpp"

namespace calvisk {
namespace {

using nlohmann::json;
using test::error_of;
using test::expect_failures;
using test::FailureCase;

// Each row's text must give exactly this cause. A login with no keys names `username` before
// `password`, and a wrongly typed key that is present is reported ahead of a missing one.
// CamelCase spellings such as serverUrl or inviteCode do not stand for their snake_case fields, so
// the field still counts as missing. A nine-element array for the ten-field login record is a
// length error that names the expected count.
TEST(AccountRecords, DecodingFailuresNameTheRightFieldOrValue) {
  const std::vector<FailureCase> cases = {
      {error_of<ClientLoginRequest>, R"({"username":"u"})", "missing field `password`"},
      {error_of<ClientLoginRequest>, R"({})", "missing field `username`"},
      {error_of<ClientLoginRequest>, R"({"serverUrl":"http://x","password":"p"})", "missing field `username`"},
      // present keys are examined before missing ones are looked for
      {error_of<ClientLoginRequest>, R"({"app_id":7,"password":"p"})", "invalid type: integer `7`, expected a string"},
      {error_of<ClientLoginRequest>, R"(["s","u","p","a","n","windows","1.0.0","h","c"])",
       "invalid length 9, expected struct ClientLoginRequest with 10 elements"},
      {error_of<ClientHeartbeatRequest>, R"({"access_token":"t","user_id":42})",
       "invalid type: integer `42`, expected a string"},
      {error_of<ClientHeartbeatRequest>, R"({"user_id":"42"})", "missing field `access_token`"},
      {error_of<ClientHeartbeatRequest>, R"({})", "missing field `access_token`"},
      {error_of<ClientHeartbeatRequest>, R"({"access_token":"t","user_id":"u","device_name":false})",
       "invalid type: boolean `false`, expected a string"},
      {error_of<ClientStatusRequest>, R"(5)", "invalid type: integer `5`, expected struct ClientStatusRequest"},
      {error_of<ClientStatusRequest>, R"({"access_token":"t"})", "missing field `user_id`"},
      {error_of<ClientModelsRequest>, R"({"user_id":"u"})", "missing field `access_token`"},
      {error_of<ClientConfigRequest>, R"({"version":1.0})", "invalid type: floating point `1.0`, expected a string"},
      {error_of<ClientRegisterRequest>, R"({})", "missing field `invite_code`"},
      {error_of<ClientRegisterRequest>,
       R"({"server_url":"s","invite_code":"i","username":"u","email":"e","password":"p"})",
       "missing field `confirm_password`"},
      {error_of<ClientRegisterRequest>, R"({"invite_code":"i","email":"e","password":"p","confirm_password":"c"})",
       "missing field `username`"},
      {error_of<ClientRegisterRequest>,
       R"({"inviteCode":"i","username":"u","email":"e","password":"p","confirmPassword":"c"})",
       "missing field `invite_code`"},
      {error_of<ClientInviteValidationRequest>, R"({})", "missing field `invite_code`"},
      {error_of<ClientInviteValidationRequest>, R"({"inviteCode":"i"})", "missing field `invite_code`"},
      {error_of<ClientInviteValidationRequest>, R"(["s"])",
       "invalid length 1, expected struct ClientInviteValidationRequest with 2 elements"},
  };
  expect_failures(cases);
}

// Each reader takes the command name, the argument key and the payload, then decodes the value
// stored under the key. On failure it returns "invalid args `key` for command `command`: "
// followed by the unchanged decoding cause.
TEST(AccountRecords, ReadersWrapTheDecodingMessage) {
  const auto login = read_client_login_request_arg(
      "client_login", "request", InvokePayload(json::parse(R"({"request":{"username":"u"}})")));
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error(), "invalid args `request` for command `client_login`: missing field `password`");

  const auto heartbeat = read_client_heartbeat_request_arg(
      "client_heartbeat", "request",
      InvokePayload(json::parse(R"({"request":{"access_token":"t","user_id":42}})")));
  ASSERT_FALSE(heartbeat);
  EXPECT_EQ(heartbeat.error(),
            "invalid args `request` for command `client_heartbeat`: invalid type: integer `42`, expected a string");
}

// server_url is null here, so it is none even though serverUrl carries an address, and the unknown
// key extra is ignored. The empty username, the padded password and the empty app_name stay as
// written. device_code and device_name never appear, so they are none.
TEST(AccountRecords, TextsAreKeptExactlyAndAbsentOrNullOptionalsAreNone) {
  auto login = decode_record<ClientLoginRequest>(
      json::parse(R"({"server_url":null,"serverUrl":"http://elsewhere","username":"","password":" p ",)"
                  R"("app_name":"","device_hash":"abc","extra":{"x":1}})"));
  ASSERT_TRUE(login) << login.error();
  EXPECT_FALSE(login->server_url.has_value());
  EXPECT_EQ(login->username, "");
  EXPECT_EQ(login->password, " p ");
  EXPECT_EQ(login->app_name, std::optional<std::string>(""));
  EXPECT_EQ(login->device_hash, std::optional<std::string>("abc"));
  EXPECT_FALSE(login->device_code.has_value());
  EXPECT_FALSE(login->device_name.has_value());

  auto blank_address = decode_record<ClientLoginRequest>(
      json::parse(R"({"server_url":"  http://h:1// ","username":"u","password":"p"})"));
  ASSERT_TRUE(blank_address);
  // The address is neither trimmed nor normalized: the leading spaces and the doubled trailing
  // slash survive.
  EXPECT_EQ(blank_address->server_url, std::optional<std::string>("  http://h:1// "));

  auto config = decode_record<ClientConfigRequest>(json::object());
  ASSERT_TRUE(config);
  // An empty object decodes to a value equal to the default record, so every config field may be
  // left out.
  EXPECT_EQ(*config, ClientConfigRequest{});

  auto models = decode_record<ClientModelsRequest>(json::parse(R"({"access_token":"t","user_id":"u"})"));
  ASSERT_TRUE(models);
  EXPECT_FALSE(models->model_type.has_value());
  EXPECT_EQ(models->user_id, "u");

  auto heartbeat = decode_record<ClientHeartbeatRequest>(
      json::parse(R"({"access_token":"anything","user_id":"42","username":null,"platform":null})"));
  ASSERT_TRUE(heartbeat);
  // user_id must be a JSON string, so the digits are kept as text; the number 42 is refused, as
  // the failure table shows.
  EXPECT_EQ(heartbeat->user_id, "42");
  EXPECT_FALSE(heartbeat->username.has_value());

  auto registration = decode_record<ClientRegisterRequest>(json::parse(
      R"({"invite_code":"i","username":"u","email":"e","password":"secret-1","confirm_password":"secret-2"})"));
  ASSERT_TRUE(registration);
  // Decoding does not compare the two passwords, so mismatching values still decode.
  EXPECT_EQ(registration->password, "secret-1");
  EXPECT_EQ(registration->confirm_password, "secret-2");
  EXPECT_FALSE(registration->server_url.has_value());

  // A key written twice in the argument text keeps its last value.
  auto invite = decode_record<ClientInviteValidationRequest>(json::parse(R"({"invite_code":"a","invite_code":"b"})"));
  ASSERT_TRUE(invite);
  EXPECT_EQ(invite->invite_code, "b");
}

}  // namespace
}  // namespace calvisk
