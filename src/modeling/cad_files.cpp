/*
 * Checks CAD drawings against the file rule and turns the user's choice into an approved,
 * described drawing. pick_cad_file hands the chosen path to resolve_cad_file. That function
 * canonicalises the path, reads its status and size, and passes them to validate_cad_file. Only a
 * drawing that passes is approved in ApprovedPaths and described as JSON, and a failed approval
 * yields an error instead of an answer.
 */
#include "modeling/cad_files.hpp"

#include "core/file_steps.hpp"
#include "modeling/approved_paths.hpp"
#include "modeling/name_text.hpp"
#include "modeling/project_location.hpp"
#include "platform/dialogs.hpp"

namespace calvisk {

namespace {

constexpr CadFileTexts kPickTexts{"读取所选CAD路径失败: ", "读取CAD文件信息失败: "};
constexpr std::string_view kDefaultDrawingName = "CAD图纸";

}  // namespace

std::expected<void, std::string> validate_cad_file(const std::filesystem::path& path,
                                                   const std::filesystem::file_status& status, std::uintmax_t size) {
  if (!std::filesystem::is_regular_file(status)) return std::unexpected(std::string(kCadNotAFile));
  // Both bounds are inclusive: 0 bytes fails, 209,715,200 passes and 209,715,201 fails.
  if (size < 1 || size > kCadFileLimit) return std::unexpected(std::string(kCadSizeInvalid));
  const std::string ext = lower_extension(path);
  if (ext != "dwg" && ext != "dxf") return std::unexpected(std::string(kCadFormatUnsupported));
  return {};
}

std::expected<CadFile, std::string> resolve_cad_file(const std::filesystem::path& path, const CadFileTexts& texts) {
  std::error_code ec;
  // A nonzero result is taken as a generic-category error, so canonicalisation is skipped and the
  // failure carries the canonical_failed prefix.
  if (const int refused = file_step(FileOp::Look, path)) ec.assign(refused, std::generic_category());
  auto canonical = ec ? std::filesystem::path() : std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(std::string(texts.canonical_failed) + ec.message());
  const auto status = std::filesystem::status(canonical, ec);
  if (ec) return std::unexpected(std::string(texts.metadata_failed) + ec.message());
  std::uintmax_t size = 0;
  // The size is read only for regular files. Anything else keeps size 0, and the rule's type check
  // runs first, so a folder gives kCadNotAFile rather than kCadSizeInvalid.
  if (std::filesystem::is_regular_file(status)) {
    size = std::filesystem::file_size(canonical, ec);
    if (ec) return std::unexpected(std::string(texts.metadata_failed) + ec.message());
  }
  if (auto valid = validate_cad_file(canonical, status, size); !valid) return std::unexpected(std::move(valid.error()));
  return CadFile{std::move(canonical), size};
}

OpenDialogRequest cad_open_request() {
  OpenDialogRequest request;
  request.filters = {{"CAD 图纸", {"dwg", "dxf"}}};
  return request;
}

std::expected<nlohmann::ordered_json, std::string> pick_cad_file(ApprovedPaths& approved,
                                                                 const std::optional<std::filesystem::path>& chosen) {
  // A dismissed dialog is not an error; the page gets a JSON null.
  if (!chosen) return nlohmann::ordered_json(nullptr);
  auto file = resolve_cad_file(*chosen, kPickTexts);
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto added = approved.approve(file->path); !added) return std::unexpected(std::move(added.error()));
  nlohmann::ordered_json answer;
  answer["path"] = path_text(file->path);
  answer["fileName"] = file_name_or(file->path, kDefaultDrawingName);
  answer["format"] = lower_extension(file->path);
  // Cast so that the JSON holds an unsigned 64-bit number whatever width uintmax_t has.
  answer["size"] = static_cast<std::uint64_t>(file->size);
  return answer;
}

}  // namespace calvisk
