#pragma once
// The request records of the 3D modeling commands as the pages send them. The command layer decodes them;
// the modeling work reads them. `outputDir` and `projectName` locate the project; `projectName` is
// required wherever it appears, although the work uses it only without a usable `outputDir`.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace calvisk {

// A chat completion for the modeling tools; only `body` is used, the rest must be present.
struct ZendurChatRequest {
  std::string newapi_base_url;
  std::string access_token;
  std::string user_id;
  nlohmann::json body;  // null accepted

  bool operator==(const ZendurChatRequest&) const = default;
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

// A normalised CAD document to load from the project.
struct LoadCadDocumentRequest {
  std::optional<std::string> output_dir;
  std::string project_name;
  std::string document_ref;  // relative to the modeling folder

  bool operator==(const LoadCadDocumentRequest&) const = default;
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

// A modeling project document to save.
struct ZendurSaveProjectRequest {
  std::optional<std::string> output_dir;
  std::string project_name;
  nlohmann::json project;  // null accepted

  bool operator==(const ZendurSaveProjectRequest&) const = default;
};

// A modeling project to load.
struct ZendurLoadProjectRequest {
  std::optional<std::string> output_dir;
  std::string project_name;

  bool operator==(const ZendurLoadProjectRequest&) const = default;
};

}  // namespace calvisk
