#pragma once
// The account commands' request values: sign-in, heartbeat, configuration, status, models,
// registration and the invite check. Plain data; the shell decodes them from command arguments.

#include <optional>
#include <string>

namespace calvisk {

// Sign-in (`client_login`).
struct ClientLoginRequest {
  std::optional<std::string> server_url;  // blank counts as absent for the account address
  std::string username;
  std::string password;  // only sent, never kept
  std::optional<std::string> app_id;
  std::optional<std::string> app_name;
  std::optional<std::string> platform;
  std::optional<std::string> app_version;
  std::optional<std::string> device_hash;
  std::optional<std::string> device_code;
  std::optional<std::string> device_name;

  bool operator==(const ClientLoginRequest&) const = default;
};

// One renewal round (`client_heartbeat`); the round works on the stored session, so these
// values only decide whether the call is accepted.
struct ClientHeartbeatRequest {
  std::optional<std::string> server_url;
  std::string access_token;
  std::string user_id;
  std::optional<std::string> username;
  std::optional<std::string> app_id;
  std::optional<std::string> app_name;
  std::optional<std::string> platform;
  std::optional<std::string> app_version;
  std::optional<std::string> device_hash;
  std::optional<std::string> device_code;
  std::optional<std::string> device_name;

  bool operator==(const ClientHeartbeatRequest&) const = default;
};

// Client configuration query (`client_config`); every field optional.
struct ClientConfigRequest {
  std::optional<std::string> server_url;
  std::optional<std::string> app_id;
  std::optional<std::string> platform;
  std::optional<std::string> version;

  bool operator==(const ClientConfigRequest&) const = default;
};

// Account status query (`client_status`), asked with the signed-in session.
struct ClientStatusRequest {
  std::optional<std::string> server_url;
  std::string access_token;  // the page's copy; the session's own credential is sent
  std::string user_id;
  std::optional<std::string> app_id;
  std::optional<std::string> platform;
  std::optional<std::string> app_version;

  bool operator==(const ClientStatusRequest&) const = default;
};

// Model list query (`client_models`), asked with the signed-in session.
struct ClientModelsRequest {
  std::optional<std::string> server_url;
  std::optional<std::string> newapi_base_url;
  std::string access_token;  // the page's copy; the session's own credential is sent
  std::string user_id;
  std::optional<std::string> app_id;
  std::optional<std::string> model_type;

  bool operator==(const ClientModelsRequest&) const = default;
};

// Registration form (`client_register`).
struct ClientRegisterRequest {
  std::optional<std::string> server_url;
  std::string invite_code;
  std::string username;
  std::string email;
  std::string password;  // only sent, never kept
  std::string confirm_password;  // not compared with `password` here

  bool operator==(const ClientRegisterRequest&) const = default;
};

// Invite-code check (`client_validate_invite`).
struct ClientInviteValidationRequest {
  std::optional<std::string> server_url;
  std::string invite_code;

  bool operator==(const ClientInviteValidationRequest&) const = default;
};

}  // namespace calvisk
