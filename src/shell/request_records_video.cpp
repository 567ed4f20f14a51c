/*
 * Decodes the argument records of the video commands from an invocation payload. Each reader is a
 * non-template entry point that instantiates read_record_arg for one record type. It passes the
 * command name, the payload key and the payload through unchanged and returns that std::expected
 * as is, so a decoding failure reaches the caller as its error string. The field tables for these
 * types are the RecordSpec specializations in the matching header, which must be visible here.
 */
#include "shell/request_records_video.hpp"

namespace calvisk {

// The command, key and payload go to read_record_arg untouched and this reader adds no checks of
// its own, so a change to a field rule belongs in the header's spec, not here.
std::expected<NewdanceVideoGenerationCreateRequest, std::string> read_newdance_video_generation_create_request_arg(
    std::string_view command, std::string_view key, const InvokePayload& payload) {
  return read_record_arg<NewdanceVideoGenerationCreateRequest>(command, key, payload);
}

std::expected<NewdanceVideoGenerationGetRequest, std::string> read_newdance_video_generation_get_request_arg(
    std::string_view command, std::string_view key, const InvokePayload& payload) {
  return read_record_arg<NewdanceVideoGenerationGetRequest>(command, key, payload);
}

std::expected<GrokVideoGenerationCreateRequest, std::string> read_grok_video_generation_create_request_arg(
    std::string_view command, std::string_view key, const InvokePayload& payload) {
  return read_record_arg<GrokVideoGenerationCreateRequest>(command, key, payload);
}

std::expected<GrokVideoGenerationGetRequest, std::string> read_grok_video_generation_get_request_arg(
    std::string_view command, std::string_view key, const InvokePayload& payload) {
  return read_record_arg<GrokVideoGenerationGetRequest>(command, key, payload);
}

std::expected<H3VideoGenerationCreateRequest, std::string> read_h3_video_generation_create_request_arg(
    std::string_view command, std::string_view key, const InvokePayload& payload) {
  return read_record_arg<H3VideoGenerationCreateRequest>(command, key, payload);
}

std::expected<H3VideoGenerationGetRequest, std::string> read_h3_video_generation_get_request_arg(
    std::string_view command, std::string_view key, const InvokePayload& payload) {
  return read_record_arg<H3VideoGenerationGetRequest>(command, key, payload);
}

std::expected<VideoReferenceUploadRequest, std::string> read_video_reference_upload_request_arg(
    std::string_view command, std::string_view key, const InvokePayload& payload) {
  return read_record_arg<VideoReferenceUploadRequest>(command, key, payload);
}

// These three readers serve the provider's own task records, whose specs key on apiBaseUrl and
// apiKey instead of the newapi keys.
std::expected<VideoGenerationCreateRequest, std::string> read_video_generation_create_request_arg(
    std::string_view command, std::string_view key, const InvokePayload& payload) {
  return read_record_arg<VideoGenerationCreateRequest>(command, key, payload);
}

std::expected<VideoGenerationGetRequest, std::string> read_video_generation_get_request_arg(
    std::string_view command, std::string_view key, const InvokePayload& payload) {
  return read_record_arg<VideoGenerationGetRequest>(command, key, payload);
}

// Credentials decode through the same path as the requests; the record is returned by value to the
// caller.
std::expected<VideoMasterCredentials, std::string> read_video_master_credentials_arg(
    std::string_view command, std::string_view key, const InvokePayload& payload) {
  return read_record_arg<VideoMasterCredentials>(command, key, payload);
}

std::expected<VideoMasterCloudCatalogRequest, std::string> read_video_master_cloud_catalog_request_arg(
    std::string_view command, std::string_view key, const InvokePayload& payload) {
  return read_record_arg<VideoMasterCloudCatalogRequest>(command, key, payload);
}

// Adding a record type takes a RecordSpec in the header, a declaration there, and one more reader
// of this shape here.
std::expected<OpenLocalVideoPathRequest, std::string> read_open_local_video_path_request_arg(
    std::string_view command, std::string_view key, const InvokePayload& payload) {
  return read_record_arg<OpenLocalVideoPathRequest>(command, key, payload);
}

}  // namespace calvisk
