#pragma once
// The modeling page's project file "project.json" in the modeling folder: pretty JSON with sorted keys,
// at most 80 MiB. A save replaces the file in one atomic rename of a flushed temporary file, so the old
// or the new project is always there; the first v3 save over a v2 file keeps the old bytes once as
// "project.v2.backup.json". A load whose "project.json" is missing reads "project.json.tmp", which an
// interrupted save of an older client version may have left as the only copy, when it holds a whole
// project; a temporary that cannot be read whole or does not parse is taken as no file.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "modeling/modeling_requests.hpp"

namespace calvisk {

class Folders;

inline constexpr std::uint64_t kProjectFileLimit = 83'886'080;  // 80 MiB; the limit itself passes

inline constexpr std::string_view kProjectTooLarge = "AI建模项目超过80MB，请删除过多的内联渲染记录后重试";
inline constexpr std::string_view kProjectFileTooLarge = "AI建模项目文件超过80MB，拒绝载入";

// Points between the save's steps, for tests that stop a save there.
enum class ProjectSaveStep { BackupWritten, TemporaryWritten, Replaced };
using ProjectSaveHook = std::function<void(ProjectSaveStep)>;

struct ProjectFileOptions {
  std::uint64_t limit = kProjectFileLimit;  // smaller in tests
  ProjectSaveHook hook;
};

// {"path", "project"}.
std::expected<nlohmann::ordered_json, std::string> save_zendur_project(const Folders& folders,
                                                                       const ZendurSaveProjectRequest& request,
                                                                       const ProjectFileOptions& options = {});
// The same for a request that is not needed afterwards: its project moves into the answer.
std::expected<nlohmann::ordered_json, std::string> save_zendur_project(const Folders& folders,
                                                                       ZendurSaveProjectRequest&& request,
                                                                       const ProjectFileOptions& options = {});
// {"path", "project"}; "project" is null when there is no file.
std::expected<nlohmann::ordered_json, std::string> load_zendur_project(const Folders& folders,
                                                                       const ZendurLoadProjectRequest& request,
                                                                       const ProjectFileOptions& options = {});

}  // namespace calvisk
