/*
 * Declares the field tables of the modeling commands' request records and their readers. Keys here
 * are camel case while members stay snake case, so a caller must send the key string: outputDir
 * fills output_dir. These tables use only required and optional entries, so the array form must
 * list every field in table order, with null for each unset optional.
 */
#pragma once
// How the request records of the 3D modeling commands (modeling/modeling_requests.hpp) are decoded.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "modeling/glb_export.hpp"
#include "modeling/modeling_requests.hpp"
#include "shell/command_args.hpp"
#include "shell/record_decoding.hpp"

namespace calvisk {

// All four fields are required. An object without userId fails with the missing-field message for
// userId, unless a present value failed to decode first.
template <>
struct RecordSpec<ZendurChatRequest> {
  using R = ZendurChatRequest;
  static constexpr std::string_view name = "ZendurChatRequest";
  static constexpr std::array fields{
      required_field<&R::newapi_base_url>("newapiBaseUrl"),
      required_field<&R::access_token>("accessToken"),
      required_field<&R::user_id>("userId"),
      required_field<&R::body>("body"),
  };
};

template <>
struct RecordSpec<AnalyzeCadRequest> {
  using R = AnalyzeCadRequest;
  static constexpr std::string_view name = "AnalyzeCadRequest";
  // An options value of null leaves options unset, the same as leaving the key out.
  static constexpr std::array fields{
      required_field<&R::path>("path"),
      optional_field<&R::output_dir>("outputDir"),
      required_field<&R::project_name>("projectName"),
      required_field<&R::job_id>("jobId"),
      optional_field<&R::options>("options"),
  };
};

template <>
struct RecordSpec<LoadCadDocumentRequest> {
  using R = LoadCadDocumentRequest;
  static constexpr std::string_view name = "LoadCadDocumentRequest";
  static constexpr std::array fields{
      optional_field<&R::output_dir>("outputDir"),
      required_field<&R::project_name>("projectName"),
      required_field<&R::document_ref>("documentRef"),
  };
};

// Example: if kGlbMaxBytes is N, an array of N + 5 bytes is range-checked in full, but bytes keeps
// N + 1 elements. A single element outside 0..255 anywhere in it fails the whole record.
template <>
struct RecordSpec<WriteGlbRequest> {
  using R = WriteGlbRequest;
  static constexpr std::string_view name = "WriteGlbRequest";
  static constexpr std::array fields{
      optional_field<&R::output_dir>("outputDir"),
      required_field<&R::project_name>("projectName"),
      required_field<&R::target_path>("targetPath"),
      // One element past the model limit is kept, so the size check after decoding still sees an array
      // that was too long; the rest of such an array is checked but never held.
      required_byte_array_field<&R::bytes, kGlbMaxBytes + 1>("bytes"),
      optional_field<&R::stats>("stats"),
  };
};

template <>
struct RecordSpec<ZendurSaveProjectRequest> {
  using R = ZendurSaveProjectRequest;
  static constexpr std::string_view name = "ZendurSaveProjectRequest";
  static constexpr std::array fields{
      optional_field<&R::output_dir>("outputDir"),
      required_field<&R::project_name>("projectName"),
      required_field<&R::project>("project"),
  };
};

// In object form, a projectName key alone is enough; in array form two elements are needed,
// outputDir's first.
template <>
struct RecordSpec<ZendurLoadProjectRequest> {
  using R = ZendurLoadProjectRequest;
  static constexpr std::string_view name = "ZendurLoadProjectRequest";
  static constexpr std::array fields{
      optional_field<&R::output_dir>("outputDir"),
      required_field<&R::project_name>("projectName"),
  };
};

// Argument readers: the value under `key` of `command`, decoded as the record.
std::expected<ZendurChatRequest, std::string> read_zendur_chat_request_arg(
    std::string_view command, std::string_view key, const InvokePayload& payload);
std::expected<AnalyzeCadRequest, std::string> read_analyze_cad_request_arg(
    std::string_view command, std::string_view key, const InvokePayload& payload);
std::expected<LoadCadDocumentRequest, std::string> read_load_cad_document_request(
    std::string_view command, std::string_view key, const InvokePayload& payload);
std::expected<WriteGlbRequest, std::string> read_write_glb_request(
    std::string_view command, std::string_view key, const InvokePayload& payload);
std::expected<ZendurSaveProjectRequest, std::string> read_zendur_save_project_request_arg(
    std::string_view command, std::string_view key, const InvokePayload& payload);
std::expected<ZendurLoadProjectRequest, std::string> read_zendur_load_project_request_arg(
    std::string_view command, std::string_view key, const InvokePayload& payload);

}  // namespace calvisk
