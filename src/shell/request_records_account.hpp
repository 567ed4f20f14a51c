#pragma once
// Request records of the account commands: sign-in, heartbeat, configuration, status, models,
// registration and the invite check. Keys are snake case here, unlike most other records.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/command_args.hpp"
#include "shell/record_decoding.hpp"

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

template <>
struct RecordSpec<ClientLoginRequest> {
  using R = ClientLoginRequest;
  static constexpr std::string_view name = "ClientLoginRequest";
  static constexpr std::array fields{
      optional_field<&R::server_url>("server_url"),
      required_field<&R::username>("username"),
      required_field<&R::password>("password"),
      optional_field<&R::app_id>("app_id"),
      optional_field<&R::app_name>("app_name"),
      optional_field<&R::platform>("platform"),
      optional_field<&R::app_version>("app_version"),
      optional_field<&R::device_hash>("device_hash"),
      optional_field<&R::device_code>("device_code"),
      optional_field<&R::device_name>("device_name"),
  };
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

template <>
struct RecordSpec<ClientHeartbeatRequest> {
  using R = ClientHeartbeatRequest;
  static constexpr std::string_view name = "ClientHeartbeatRequest";
  static constexpr std::array fields{
      optional_field<&R::server_url>("server_url"),
      required_field<&R::access_token>("access_token"),
      required_field<&R::user_id>("user_id"),
      optional_field<&R::username>("username"),
      optional_field<&R::app_id>("app_id"),
      optional_field<&R::app_name>("app_name"),
      optional_field<&R::platform>("platform"),
      optional_field<&R::app_version>("app_version"),
      optional_field<&R::device_hash>("device_hash"),
      optional_field<&R::device_code>("device_code"),
      optional_field<&R::device_name>("device_name"),
  };
};

// Client configuration query (`client_config`); every field optional.
struct ClientConfigRequest {
  std::optional<std::string> server_url;
  std::optional<std::string> app_id;
  std::optional<std::string> platform;
  std::optional<std::string> version;

  bool operator==(const ClientConfigRequest&) const = default;
};

template <>
struct RecordSpec<ClientConfigRequest> {
  using R = ClientConfigRequest;
  static constexpr std::string_view name = "ClientConfigRequest";
  static constexpr std::array fields{
      optional_field<&R::server_url>("server_url"),
      optional_field<&R::app_id>("app_id"),
      optional_field<&R::platform>("platform"),
      optional_field<&R::version>("version"),
  };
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

template <>
struct RecordSpec<ClientStatusRequest> {
  using R = ClientStatusRequest;
  static constexpr std::string_view name = "ClientStatusRequest";
  static constexpr std::array fields{
      optional_field<&R::server_url>("server_url"),
      required_field<&R::access_token>("access_token"),
      required_field<&R::user_id>("user_id"),
      optional_field<&R::app_id>("app_id"),
      optional_field<&R::platform>("platform"),
      optional_field<&R::app_version>("app_version"),
  };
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

template <>
struct RecordSpec<ClientModelsRequest> {
  using R = ClientModelsRequest;
  static constexpr std::string_view name = "ClientModelsRequest";
  static constexpr std::array fields{
      optional_field<&R::server_url>("server_url"),
      optional_field<&R::newapi_base_url>("newapi_base_url"),
      required_field<&R::access_token>("access_token"),
      required_field<&R::user_id>("user_id"),
      optional_field<&R::app_id>("app_id"),
      optional_field<&R::model_type>("model_type"),
  };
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

template <>
struct RecordSpec<ClientRegisterRequest> {
  using R = ClientRegisterRequest;
  static constexpr std::string_view name = "ClientRegisterRequest";
  static constexpr std::array fields{
      optional_field<&R::server_url>("server_url"),
      required_field<&R::invite_code>("invite_code"),
      required_field<&R::username>("username"),
      required_field<&R::email>("email"),
      required_field<&R::password>("password"),
      required_field<&R::confirm_password>("confirm_password"),
  };
};

// Invite-code check (`client_validate_invite`).
struct ClientInviteValidationRequest {
  std::optional<std::string> server_url;
  std::string invite_code;

  bool operator==(const ClientInviteValidationRequest&) const = default;
};

template <>
struct RecordSpec<ClientInviteValidationRequest> {
  using R = ClientInviteValidationRequest;
  static constexpr std::string_view name = "ClientInviteValidationRequest";
  static constexpr std::array fields{
      optional_field<&R::server_url>("server_url"),
      required_field<&R::invite_code>("invite_code"),
  };
};

// Argument readers: the value under `key` of `command`, decoded as the record.
std::expected<ClientLoginRequest, std::string> read_client_login_request_arg(
    std::string_view command, std::string_view key, const InvokePayload& payload);
std::expected<ClientHeartbeatRequest, std::string> read_client_heartbeat_request_arg(
    std::string_view command, std::string_view key, const InvokePayload& payload);
std::expected<ClientConfigRequest, std::string> read_client_config_request_arg(
    std::string_view command, std::string_view key, const InvokePayload& payload);
std::expected<ClientStatusRequest, std::string> read_client_status_request_arg(
    std::string_view command, std::string_view key, const InvokePayload& payload);
std::expected<ClientModelsRequest, std::string> read_client_models_request_arg(
    std::string_view command, std::string_view key, const InvokePayload& payload);
std::expected<ClientRegisterRequest, std::string> read_client_register_request_arg(
    std::string_view command, std::string_view key, const InvokePayload& payload);
std::expected<ClientInviteValidationRequest, std::string> read_client_invite_validation_request_arg(
    std::string_view command, std::string_view key, const InvokePayload& payload);

}  // namespace calvisk
