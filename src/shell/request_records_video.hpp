/*
 * Describes, for each video command's argument record, which JSON keys fill which members, and
 * declares the readers that decode those records. Each RecordSpec specialization pairs a record
 * type with a name string and a constexpr array of field descriptors. required_field,
 * optional_field and list_field each bind one member pointer to its camelCase JSON key. The asset
 * and reference-image records get specs of their own ahead of the create requests that have list
 * fields. The readers are defined in the matching .cpp, each a one-line call into the generic
 * decoding for its type.
 */
#pragma once
// Request records of the video commands: newdance, Grok and H3 tasks, the reference upload, the
// provider's own task API, its credentials, the cloud catalogue and opening a saved video.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/video_requests.hpp"
#include "video/video_task_requests.hpp"
#include "shell/command_args.hpp"
#include "shell/record_decoding.hpp"
#include "video/provider_requests.hpp"

namespace calvisk {

// Sits above the newdance create request's spec, whose assets member is a list field; both keys
// here are declared required.
template <>
struct RecordSpec<NewdanceVideoAssetRequest> {
  using R = NewdanceVideoAssetRequest;
  static constexpr std::string_view name = "NewdanceVideoAssetRequest";
  // std::array's deduction guide needs every initializer to have one type, so required_field,
  // optional_field and list_field must yield the same descriptor type for the kinds to share one
  // table.
  static constexpr std::array fields{
      required_field<&R::kind>("kind"),
      required_field<&R::url>("url"),
  };
};

template <>
struct RecordSpec<NewdanceVideoGenerationCreateRequest> {
  using R = NewdanceVideoGenerationCreateRequest;
  static constexpr std::string_view name = "NewdanceVideoGenerationCreateRequest";
  // Every scalar key of the newdance create request is required, seed, watermark and generateAudio
  // included; only assets is a list field. The strings are the keys the payload carries, so
  // renaming a member leaves the wire name alone while editing a string changes it.
  static constexpr std::array fields{
      required_field<&R::newapi_base_url>("newapiBaseUrl"),
      required_field<&R::access_token>("accessToken"),
      required_field<&R::user_id>("userId"),
      required_field<&R::model>("model"),
      required_field<&R::prompt>("prompt"),
      required_field<&R::ratio>("ratio"),
      required_field<&R::resolution>("resolution"),
      required_field<&R::duration>("duration"),
      required_field<&R::generate_audio>("generateAudio"),
      required_field<&R::watermark>("watermark"),
      required_field<&R::seed>("seed"),
      list_field<&R::assets>("assets"),
  };
};

template <>
struct RecordSpec<NewdanceVideoGenerationGetRequest> {
  using R = NewdanceVideoGenerationGetRequest;
  static constexpr std::string_view name = "NewdanceVideoGenerationGetRequest";
  // Carries the same base URL, token and user keys as the create request, plus the taskId to look
  // up and the outputDir.
  static constexpr std::array fields{
      required_field<&R::newapi_base_url>("newapiBaseUrl"),
      required_field<&R::access_token>("accessToken"),
      required_field<&R::user_id>("userId"),
      required_field<&R::task_id>("taskId"),
      required_field<&R::output_dir>("outputDir"),
  };
};

// A reference image has a single key, url.
template <>
struct RecordSpec<GrokVideoReferenceImage> {
  using R = GrokVideoReferenceImage;
  static constexpr std::string_view name = "GrokVideoReferenceImage";
  static constexpr std::array fields{
      required_field<&R::url>("url"),
  };
};

template <>
struct RecordSpec<GrokVideoGenerationCreateRequest> {
  using R = GrokVideoGenerationCreateRequest;
  static constexpr std::string_view name = "GrokVideoGenerationCreateRequest";
  // Takes the newdance create keys minus generateAudio, watermark, seed and assets, and lists
  // referenceImages instead.
  static constexpr std::array fields{
      required_field<&R::newapi_base_url>("newapiBaseUrl"),
      required_field<&R::access_token>("accessToken"),
      required_field<&R::user_id>("userId"),
      required_field<&R::model>("model"),
      required_field<&R::prompt>("prompt"),
      required_field<&R::ratio>("ratio"),
      required_field<&R::resolution>("resolution"),
      required_field<&R::duration>("duration"),
      list_field<&R::reference_images>("referenceImages"),
  };
};

template <>
struct RecordSpec<GrokVideoGenerationGetRequest> {
  using R = GrokVideoGenerationGetRequest;
  static constexpr std::string_view name = "GrokVideoGenerationGetRequest";
  // Same key set as the newdance get request.
  static constexpr std::array fields{
      required_field<&R::newapi_base_url>("newapiBaseUrl"),
      required_field<&R::access_token>("accessToken"),
      required_field<&R::user_id>("userId"),
      required_field<&R::task_id>("taskId"),
      required_field<&R::output_dir>("outputDir"),
  };
};

template <>
struct RecordSpec<H3VideoAssetRequest> {
  using R = H3VideoAssetRequest;
  static constexpr std::string_view name = "H3VideoAssetRequest";
  // role is the one optional field among the asset records; kind and url stay required.
  static constexpr std::array fields{
      required_field<&R::kind>("kind"),
      required_field<&R::url>("url"),
      optional_field<&R::role>("role"),
  };
};

template <>
struct RecordSpec<H3VideoGenerationCreateRequest> {
  using R = H3VideoGenerationCreateRequest;
  static constexpr std::string_view name = "H3VideoGenerationCreateRequest";
  // Unlike the newdance and Grok requests, this one carries no base URL, token or user keys, but
  // adds a mode and an outputDir.
  static constexpr std::array fields{
      required_field<&R::model>("model"),
      required_field<&R::prompt>("prompt"),
      required_field<&R::mode>("mode"),
      required_field<&R::ratio>("ratio"),
      required_field<&R::resolution>("resolution"),
      required_field<&R::duration>("duration"),
      list_field<&R::assets>("assets"),
      required_field<&R::output_dir>("outputDir"),
  };
};

template <>
struct RecordSpec<H3VideoGenerationGetRequest> {
  using R = H3VideoGenerationGetRequest;
  static constexpr std::string_view name = "H3VideoGenerationGetRequest";
  // Only the task id and the output directory; no connection keys.
  static constexpr std::array fields{
      required_field<&R::task_id>("taskId"),
      required_field<&R::output_dir>("outputDir"),
  };
};

template <>
struct RecordSpec<VideoReferenceUploadRequest> {
  using R = VideoReferenceUploadRequest;
  static constexpr std::string_view name = "VideoReferenceUploadRequest";
  // All four keys are declared required: baseUrl, uploadCode, dataUrl and fileName.
  static constexpr std::array fields{
      required_field<&R::base_url>("baseUrl"),
      required_field<&R::upload_code>("uploadCode"),
      required_field<&R::data_url>("dataUrl"),
      required_field<&R::file_name>("fileName"),
  };
};

template <>
struct RecordSpec<VideoGenerationAssetRequest> {
  using R = VideoGenerationAssetRequest;
  static constexpr std::string_view name = "VideoGenerationAssetRequest";
  // Same two required keys as the newdance asset record.
  static constexpr std::array fields{
      required_field<&R::kind>("kind"),
      required_field<&R::url>("url"),
  };
};

template <>
struct RecordSpec<VideoGenerationCreateRequest> {
  using R = VideoGenerationCreateRequest;
  static constexpr std::string_view name = "VideoGenerationCreateRequest";
  // Keys on apiBaseUrl and apiKey rather than newapiBaseUrl, accessToken and userId; webSearch
  // appears in no other record here.
  static constexpr std::array fields{
      required_field<&R::api_base_url>("apiBaseUrl"),
      required_field<&R::api_key>("apiKey"),
      required_field<&R::model>("model"),
      required_field<&R::prompt>("prompt"),
      required_field<&R::ratio>("ratio"),
      required_field<&R::resolution>("resolution"),
      required_field<&R::duration>("duration"),
      required_field<&R::generate_audio>("generateAudio"),
      required_field<&R::web_search>("webSearch"),
      list_field<&R::assets>("assets"),
  };
};

template <>
struct RecordSpec<VideoGenerationGetRequest> {
  using R = VideoGenerationGetRequest;
  static constexpr std::string_view name = "VideoGenerationGetRequest";
  // Task lookup against the same apiBaseUrl and apiKey as the create request, with the taskId and
  // outputDir.
  static constexpr std::array fields{
      required_field<&R::api_base_url>("apiBaseUrl"),
      required_field<&R::api_key>("apiKey"),
      required_field<&R::task_id>("taskId"),
      required_field<&R::output_dir>("outputDir"),
  };
};

template <>
struct RecordSpec<VideoMasterCredentials> {
  using R = VideoMasterCredentials;
  static constexpr std::string_view name = "VideoMasterCredentials";
  // Four credential keys, each declared required.
  static constexpr std::array fields{
      required_field<&R::api_key>("apiKey"),
      required_field<&R::access_key_id>("accessKeyId"),
      required_field<&R::secret_access_key>("secretAccessKey"),
      required_field<&R::project_name>("projectName"),
  };
};

template <>
struct RecordSpec<VideoMasterCloudCatalogRequest> {
  using R = VideoMasterCloudCatalogRequest;
  static constexpr std::string_view name = "VideoMasterCloudCatalogRequest";
  // The catalogue request's single field, groupType, is of the optional kind.
  static constexpr std::array fields{
      optional_field<&R::group_type>("groupType"),
  };
};

template <>
struct RecordSpec<OpenLocalVideoPathRequest> {
  using R = OpenLocalVideoPathRequest;
  static constexpr std::string_view name = "OpenLocalVideoPathRequest";
  // Both path and folder are required keys.
  static constexpr std::array fields{
      required_field<&R::path>("path"),
      required_field<&R::folder>("folder"),
  };
};

// Argument readers: the value under `key` of `command`, decoded as the record.
std::expected<NewdanceVideoGenerationCreateRequest, std::string> read_newdance_video_generation_create_request_arg(
    std::string_view command, std::string_view key, const InvokePayload& payload);
std::expected<NewdanceVideoGenerationGetRequest, std::string> read_newdance_video_generation_get_request_arg(
    std::string_view command, std::string_view key, const InvokePayload& payload);
std::expected<GrokVideoGenerationCreateRequest, std::string> read_grok_video_generation_create_request_arg(
    std::string_view command, std::string_view key, const InvokePayload& payload);
std::expected<GrokVideoGenerationGetRequest, std::string> read_grok_video_generation_get_request_arg(
    std::string_view command, std::string_view key, const InvokePayload& payload);
std::expected<H3VideoGenerationCreateRequest, std::string> read_h3_video_generation_create_request_arg(
    std::string_view command, std::string_view key, const InvokePayload& payload);
std::expected<H3VideoGenerationGetRequest, std::string> read_h3_video_generation_get_request_arg(
    std::string_view command, std::string_view key, const InvokePayload& payload);
std::expected<VideoReferenceUploadRequest, std::string> read_video_reference_upload_request_arg(
    std::string_view command, std::string_view key, const InvokePayload& payload);
std::expected<VideoGenerationCreateRequest, std::string> read_video_generation_create_request_arg(
    std::string_view command, std::string_view key, const InvokePayload& payload);
std::expected<VideoGenerationGetRequest, std::string> read_video_generation_get_request_arg(
    std::string_view command, std::string_view key, const InvokePayload& payload);
std::expected<VideoMasterCredentials, std::string> read_video_master_credentials_arg(
    std::string_view command, std::string_view key, const InvokePayload& payload);
std::expected<VideoMasterCloudCatalogRequest, std::string> read_video_master_cloud_catalog_request_arg(
    std::string_view command, std::string_view key, const InvokePayload& payload);
std::expected<OpenLocalVideoPathRequest, std::string> read_open_local_video_path_request_arg(
    std::string_view command, std::string_view key, const InvokePayload& payload);

}  // namespace calvisk
