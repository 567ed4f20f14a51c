#pragma once
// Request records of the 3D modeling commands. `outputDir` and `projectName` locate the project;
// `projectName` is required wherever it appears, although the work uses it only without `outputDir`.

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

// A chat completion for the modeling tools; only `body` is used, the rest must be present.
struct ZendurChatRequest {
  std::string newapi_base_url;
  std::string access_token;
  std::string user_id;
  nlohmann::json body;  // null accepted

  bool operator==(const ZendurChatRequest&) const = default;
};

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

// A CAD drawing to analyse.
struct AnalyzeCadRequest {
  std::string path;
  std::optional<std::string> output_dir;
  std::string project_name;
  std::string job_id;  // blank is refused by the work
  std::optional<nlohmann::json> options;  // null counts as none

  bool operator==(const AnalyzeCadRequest&) const = default;
};

template <>
struct RecordSpec<AnalyzeCadRequest> {
  using R = AnalyzeCadRequest;
  static constexpr std::string_view name = "AnalyzeCadRequest";
  static constexpr std::array fields{
      required_field<&R::path>("path"),
      optional_field<&R::output_dir>("outputDir"),
      required_field<&R::project_name>("projectName"),
      required_field<&R::job_id>("jobId"),
      optional_field<&R::options>("options"),
  };
};

// A normalised CAD document to load from the project.
struct LoadCadDocumentRequest {
  std::optional<std::string> output_dir;
  std::string project_name;
  std::string document_ref;  // relative to the modeling folder

  bool operator==(const LoadCadDocumentRequest&) const = default;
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

// A binary glTF file to write to an approved path.
struct WriteGlbRequest {
  std::optional<std::string> output_dir;
  std::string project_name;
  std::string target_path;
  std::vector<std::uint8_t> bytes;  // one element per byte
  std::optional<nlohmann::json> stats;  // null counts as none

  bool operator==(const WriteGlbRequest&) const = default;
};

template <>
struct RecordSpec<WriteGlbRequest> {
  using R = WriteGlbRequest;
  static constexpr std::string_view name = "WriteGlbRequest";
  static constexpr std::array fields{
      optional_field<&R::output_dir>("outputDir"),
      required_field<&R::project_name>("projectName"),
      required_field<&R::target_path>("targetPath"),
      required_field<&R::bytes>("bytes"),
      optional_field<&R::stats>("stats"),
  };
};

// A modeling project document to save.
struct ZendurSaveProjectRequest {
  std::optional<std::string> output_dir;
  std::string project_name;
  nlohmann::json project;  // null accepted

  bool operator==(const ZendurSaveProjectRequest&) const = default;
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

// A modeling project to load.
struct ZendurLoadProjectRequest {
  std::optional<std::string> output_dir;
  std::string project_name;

  bool operator==(const ZendurLoadProjectRequest&) const = default;
};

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
