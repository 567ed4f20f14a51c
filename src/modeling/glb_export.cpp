/*
 * Serves the modeling page's GLB save in three steps. ask_glb_export_path makes the exports folder
 * and builds a dialog request with a dated name, and pick_glb_export_path resolves the chosen path
 * and approves it. write_glb_file checks the bytes' header and that the target is approved, then
 * writes through a fresh temporary renamed over the target. Failures come back as text, and file
 * failures are prefixed by the step that failed.
 */
#include "modeling/glb_export.hpp"

#include <cstring>

#include "core/file_names.hpp"
#include "core/file_writing.hpp"
#include "core/text.hpp"
#include "modeling/approved_paths.hpp"
#include "modeling/local_stamp.hpp"
#include "modeling/name_text.hpp"
#include "modeling/project_location.hpp"
#include "modeling/save_choice.hpp"
#include "platform/dialogs.hpp"

namespace calvisk {

namespace {

using nlohmann::ordered_json;

constexpr std::string_view kExportsFolderFailedPrefix = "创建模型导出目录失败: ";
constexpr std::string_view kTempCreateFailedPrefix = "创建GLB临时文件失败: ";
constexpr std::string_view kTempWriteFailedPrefix = "写入GLB临时文件失败: ";
constexpr std::string_view kTempSyncFailedPrefix = "同步GLB临时文件失败: ";
constexpr std::string_view kSaveFailedPrefix = "保存GLB失败: ";
constexpr std::string_view kDefaultName = "model.glb";

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Maps the failing file step to its prefix; any other step, such as the final rename, reads as a
// failed save.
std::string write_failure(const FileFailure& error) {
  const std::string cause = error.system_text();
  switch (error.op) {
    case FileOp::CreateTemp: return std::string(kTempCreateFailedPrefix) + cause;
    case FileOp::Write: return std::string(kTempWriteFailedPrefix) + cause;
    case FileOp::Sync: return std::string(kTempSyncFailedPrefix) + cause;
    default: break;
  }
  return std::string(kSaveFailedPrefix) + cause;
}

// One atomic replace: a temporary file of its own beside the target, flushed, renamed over it.
std::expected<void, FileFailure> replace_glb(const std::filesystem::path& target, ByteView bytes) {
  const std::string name = target.filename().native();
  // The temporary sits in the target's own folder, so the rename that publishes it stays within
  // one file system.
  auto temp = TempFile::create(target.parent_path(), "." + name, kHiddenTempNames);
  if (!temp) return std::unexpected(std::move(temp.error()));
  if (auto written = temp->write(bytes); !written) return written;
  // Syncing before the rename keeps the target from being replaced by bytes not yet written to
  // disk.
  if (auto synced = temp->sync(); !synced) return synced;
  if (auto published = temp->publish(name, Publish::Replace); !published) return published;
  return {};
}

}  // namespace

std::expected<SaveDialogRequest, std::string> ask_glb_export_path(const Folders& folders,
                                                                 const std::optional<std::string>& output_dir,
                                                                 std::string_view project_name) {
  const std::filesystem::path exports = zendur_module_root(folders, output_dir, project_name) / "exports";
  if (auto made = make_module_folder(folders, output_dir, project_name, "exports"); !made) {
    return std::unexpected(std::string(kExportsFolderFailedPrefix) + made.error().system_text());
  }

  SaveDialogRequest request;
  request.filters = {{"GLB 3D模型", {"glb"}}};
  request.start_folder = exports;
  // The cleaned project name plus "-", the local stamp and ".glb" go through fit_file_name, which
  // gets the suffix separately from the name.
  request.default_name = fit_file_name(sanitize_file_name(project_name), "-" + local_time_stamp() + ".glb");
  return request;
}

std::expected<ordered_json, std::string> pick_glb_export_path(ApprovedPaths& approved,
                                                             const std::optional<std::filesystem::path>& chosen) {
  // A dismissed dialog is not an error: the answer is JSON null and nothing is approved.
  if (!chosen) return ordered_json(nullptr);
  auto target = resolve_save_choice(*chosen, "glb");
  if (!target) return std::unexpected(std::move(target.error()));
  // Only approved paths pass write_glb_file's approval check later.
  if (auto added = approved.approve(*target); !added) return std::unexpected(std::move(added.error()));
  ordered_json answer;
  answer["path"] = path_text(*target);
  answer["fileName"] = file_name_or(*target, kDefaultName);
  return answer;
}

std::expected<ordered_json, std::string> write_glb_file(const Folders& folders, ApprovedPaths& approved,
                                                       const WriteGlbRequest& request, std::uint64_t max_bytes) {
  const auto& bytes = request.bytes;
  // Size is checked first, so with at least 20 bytes the magic and the words at offsets 4 and 8
  // are always in range. Version must be 2 and the declared length must equal the byte count.
  if (bytes.size() < kGlbMinBytes || bytes.size() > max_bytes) return fail(kGlbSizeInvalid);
  if (std::memcmp(bytes.data(), "glTF", 4) != 0) return fail(kGlbMagicInvalid);
  if (le32(&bytes[4]) != 2 || le32(&bytes[8]) != bytes.size()) return fail(kGlbHeaderInvalid);

  const std::filesystem::path root = zendur_module_root(folders, request.output_dir, request.project_name);
  const std::filesystem::path target(trimmed(request.target_path));
  // The extension is checked on the trimmed path before the approval lookup, so a path without
  // .glb fails with the path error even when it was approved.
  if (lower_extension(target) != "glb") return fail(kGlbPathInvalid);
  auto known = approved.contains(target);
  if (!known) return std::unexpected(std::move(known.error()));
  if (!*known) return fail(kGlbPathNotApproved);

  // The disk is touched only after every check has passed.
  if (auto written = replace_glb(target, bytes); !written) return std::unexpected(write_failure(written.error()));

  auto relative = project_relative_ref(root, target);
  ordered_json answer;
  answer["path"] = path_text(target);
  // When no project-relative reference can be made, the bare file name stands in, or model.glb
  // when there is none.
  answer["relativePath"] = relative ? *relative : file_name_or(target, kDefaultName);
  answer["size"] = static_cast<std::uint64_t>(bytes.size());
  // A missing or null stats value comes back as an empty object.
  answer["stats"] = request.stats && !request.stats->is_null() ? ordered_json(*request.stats) : ordered_json::object();
  return answer;
}

}  // namespace calvisk
