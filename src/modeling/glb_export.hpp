#pragma once
// GLB models written by the modeling page: the save dialog approves a target, the write checks the
// binary glTF header and replaces the target in one atomic step.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "modeling/modeling_requests.hpp"
#include "platform/dialogs.hpp"

namespace calvisk {

class ApprovedPaths;
class Folders;

inline constexpr std::uint64_t kGlbMinBytes = 20;
inline constexpr std::uint64_t kGlbMaxBytes = 419'430'400;  // 400 MiB

inline constexpr std::string_view kGlbSizeInvalid = "GLB_SIZE_INVALID: GLB为空或超过400MB";
inline constexpr std::string_view kGlbMagicInvalid = "GLB_HEADER_INVALID: 文件不是有效的二进制glTF";
inline constexpr std::string_view kGlbHeaderInvalid = "GLB_HEADER_INVALID: GLB版本或声明长度无效";
inline constexpr std::string_view kGlbPathInvalid = "GLB_PATH_INVALID: 保存文件必须使用.glb扩展名";
inline constexpr std::string_view kGlbPathNotApproved = "GLB_PATH_NOT_APPROVED: 请重新选择模型保存路径";

// The save dialog's request, in the modeling folder's "exports" (made here).
std::expected<SaveDialogRequest, std::string> ask_glb_export_path(const Folders& folders,
                                                                 const std::optional<std::string>& output_dir,
                                                                 std::string_view project_name);
// With the path the user chose: null when dismissed (nullopt), else {"path", "fileName"} with the path
// approved for writing.
std::expected<nlohmann::ordered_json, std::string> pick_glb_export_path(ApprovedPaths& approved,
                                                                        const std::optional<std::filesystem::path>& chosen);

// {"path", "relativePath", "size", "stats"}. `max_bytes` is smaller in tests.
std::expected<nlohmann::ordered_json, std::string> write_glb_file(const Folders& folders, ApprovedPaths& approved,
                                                                  const WriteGlbRequest& request,
                                                                  std::uint64_t max_bytes = kGlbMaxBytes);

}  // namespace calvisk
