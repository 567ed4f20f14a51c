/*
 * Declares the field table of each account request record for the generic decoder, plus a reader
 * that decodes one command argument into that record. Each table lists key, presence and member in
 * the order the array form expects, so an entry's position is part of the accepted input: every
 * positional array puts server_url first. optional_field entries turn an absent key or null into
 * an empty std::optional. No table here uses list_field, so an array shorter than its table is
 * always refused.
 */
#pragma once
// Argument decoding of the account commands' request records (the values live in
// session/account_requests.hpp). Keys are snake case here, unlike most other records.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "session/account_requests.hpp"
#include "shell/command_args.hpp"
#include "shell/record_decoding.hpp"

namespace calvisk {

// In object form only username and password must be present. In array form all ten elements are
// needed, with username second and password third and null for each unset optional.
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

// username comes after access_token and user_id here but second in the login table, so the two
// positional forms do not line up.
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

// Every field is optional, so {} decodes to a record with all four unset. An empty array [] is
// still refused, being shorter than the four fields.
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

// newapi_base_url sits before the required access_token, so in array form the token is the third
// element.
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

// Missing fields are reported in table order once all present values decode, so with both email
// and password absent the message names email.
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

// In array form exactly two elements are needed, e.g. [null, <invite code>], where the null leaves
// server_url unset.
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
