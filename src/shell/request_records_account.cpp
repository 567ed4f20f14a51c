/*
 * Defines one argument reader per account request record. Each reader is a one-line forward to
 * read_record_arg with its record type and adds no checks of its own. The keys, presence and order
 * a reader accepts are declared by the RecordSpec tables in request_records_account.hpp, so
 * changing what is accepted means editing those tables, not this file.
 */
#include "shell/request_records_account.hpp"

namespace calvisk {

std::expected<ClientLoginRequest, std::string> read_client_login_request_arg(
    std::string_view command, std::string_view key, const InvokePayload& payload) {
  return read_record_arg<ClientLoginRequest>(command, key, payload);
}

std::expected<ClientHeartbeatRequest, std::string> read_client_heartbeat_request_arg(
    std::string_view command, std::string_view key, const InvokePayload& payload) {
  return read_record_arg<ClientHeartbeatRequest>(command, key, payload);
}

std::expected<ClientConfigRequest, std::string> read_client_config_request_arg(
    std::string_view command, std::string_view key, const InvokePayload& payload) {
  return read_record_arg<ClientConfigRequest>(command, key, payload);
}

std::expected<ClientStatusRequest, std::string> read_client_status_request_arg(
    std::string_view command, std::string_view key, const InvokePayload& payload) {
  return read_record_arg<ClientStatusRequest>(command, key, payload);
}

std::expected<ClientModelsRequest, std::string> read_client_models_request_arg(
    std::string_view command, std::string_view key, const InvokePayload& payload) {
  return read_record_arg<ClientModelsRequest>(command, key, payload);
}

std::expected<ClientRegisterRequest, std::string> read_client_register_request_arg(
    std::string_view command, std::string_view key, const InvokePayload& payload) {
  return read_record_arg<ClientRegisterRequest>(command, key, payload);
}

std::expected<ClientInviteValidationRequest, std::string> read_client_invite_validation_request_arg(
    std::string_view command, std::string_view key, const InvokePayload& payload) {
  return read_record_arg<ClientInviteValidationRequest>(command, key, payload);
}

}  // namespace calvisk
