#include "modeling/modeling_project.hpp"

#include <cerrno>
#include <optional>

#include "core/file_queries.hpp"
#include "core/file_reading.hpp"
#include "core/file_writing.hpp"
#include "core/folder.hpp"
#include "core/json.hpp"
#include "core/json_large.hpp"
#include "modeling/project_location.hpp"
#include "platform/answer_text.hpp"

namespace calvisk {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kCurrentVersion = "zendur-project-v3";
constexpr std::string_view kOldVersion = "zendur-project-v2";
constexpr std::string_view kTemporaryName = "project.json.tmp";
constexpr std::string_view kBackupName = "project.v2.backup.json";

constexpr std::string_view kPathInvalid = "AI建模项目路径无效";
constexpr std::string_view kFolderFailedPrefix = "创建AI建模项目目录失败 ";
constexpr std::string_view kBackupFailedPrefix = "备份AI建模v2项目失败 ";
constexpr std::string_view kTempWriteFailedPrefix = "写入AI建模临时项目失败 ";
constexpr std::string_view kSaveFailedPrefix = "保存AI建模项目失败 ";
constexpr std::string_view kReadFailedPrefix = "读取AI建模项目失败 ";
constexpr std::string_view kNotJsonPrefix = "AI建模项目JSON无效 ";

std::string with_path(std::string_view prefix, const std::filesystem::path& path, std::string_view cause) {
  return std::string(prefix) + path_text(path) + ": " + std::string(cause);
}

bool has_version(const json& value, std::string_view version) {
  if (!value.is_object()) return false;
  const auto it = value.find("version");
  return it != value.end() && it->is_string() && it->get_ref<const std::string&>() == version;
}

// The one-time copy of a v2 project that a v3 save is about to replace. Anything that keeps the copy
// from being judged (unreadable, not JSON, another version, a backup already there) skips it.
std::expected<void, std::string> back_up_old_version(const Folder& folder, const std::string& file_name,
                                                    const json& project, std::uint64_t limit) {
  if (!has_version(project, kCurrentVersion)) return {};
  const std::string backup_name(kBackupName);
  const std::filesystem::path backup = folder.path() / backup_name;
  if (folder.status_of(backup_name)) return {};
  // The project file itself, not what a link leads to; read whole only within the limit.
  auto opened = folder.open_file(file_name);
  if (!opened) return {};
  auto old = opened->read_all(limit);
  if (!old) return {};
  auto parsed = json_parse(*old);
  if (!parsed || !has_version(*parsed, kOldVersion)) return {};
  // Never over anything: a backup is written once and kept for good.
  auto temporary = TempFile::create_in(folder, "." + backup_name, kHiddenTempNames);
  std::expected<void, FileFailure> written = temporary ? temporary->write(*old) : std::unexpected(temporary.error());
  if (written) written = temporary->publish(backup_name, Publish::NoReplace);
  if (!written) return std::unexpected(with_path(kBackupFailedPrefix, backup, written.error().system_text()));
  return {};
}

// The answer's project, taken over from the request: every string (inline renders are most of a large
// project) moves instead of being copied. Members stay in the byte order the request holds them in.
ordered_json take_as_answer(json&& value) {
  switch (value.type()) {
    case json::value_t::object: {
      ordered_json out = ordered_json::object();
      auto& members = out.get_ref<ordered_json::object_t&>();
      auto& source = value.get_ref<json::object_t&>();
      members.reserve(source.size());
      // The request's keys are unique already: appended without a search.
      for (auto& [key, member] : source) members.emplace_back(key, take_as_answer(std::move(member)));
      return out;
    }
    case json::value_t::array: {
      ordered_json out = ordered_json::array();
      auto& items = out.get_ref<ordered_json::array_t&>();
      items.reserve(value.size());
      for (json& item : value) items.push_back(take_as_answer(std::move(item)));
      return out;
    }
    case json::value_t::string:
      return ordered_json(std::move(value.get_ref<std::string&>()));
    default:
      return ordered_json(value);
  }
}

// Steps 1 to 9 of a save: the path of the file written.
std::expected<std::filesystem::path, std::string> save_project_file(const Folders& folders,
                                                                    const ZendurSaveProjectRequest& request,
                                                                    const ProjectFileOptions& options) {
  const ProjectSaveHook& hook = options.hook;
  // Measured before the disk is touched; then written straight from the value, so that the inline
  // renders (most of a large project) are never copied into a text of their own.
  if (pretty_json_size(request.project) > options.limit) return std::unexpected(std::string(kProjectTooLarge));

  const std::filesystem::path file = zendur_project_file_path(folders, request.output_dir, request.project_name);
  const std::filesystem::path folder_path = file.parent_path();
  if (folder_path.empty()) return std::unexpected(std::string(kPathInvalid));
  // The project folder is the page's; "AI建模" below it is made and opened beneath it, never through a link.
  auto folder = Folder::make_below(folder_path.parent_path(), std::filesystem::path(std::string(kModelingFolderName)),
                                   kUserFolderMode);
  if (!folder) return std::unexpected(with_path(kFolderFailedPrefix, folder_path, folder.error().system_text()));

  if (auto backed_up = back_up_old_version(*folder, file.filename().native(), request.project, options.limit);
      !backed_up) {
    return std::unexpected(std::move(backed_up.error()));
  }
  if (hook) hook(ProjectSaveStep::BackupWritten);

  auto temporary = TempFile::create_in(*folder, "." + file.filename().native(), kHiddenTempNames);
  if (!temporary) {
    return std::unexpected(with_path(kTempWriteFailedPrefix, temporary.error().path, temporary.error().system_text()));
  }
  std::optional<FileFailure> write_failure;
  const bool written = write_pretty_json(request.project, [&](std::string_view piece) {
    auto put = temporary->write(piece);
    if (!put) write_failure = std::move(put.error());
    return put.has_value();
  });
  if (!written) {
    const std::string cause = write_failure ? write_failure->system_text() : std::string();
    return std::unexpected(with_path(kTempWriteFailedPrefix, temporary->path(), cause));
  }
  if (hook) hook(ProjectSaveStep::TemporaryWritten);
  if (auto published = temporary->publish(file.filename().native(), Publish::Replace); !published) {
    if (published.error().op == FileOp::Publish) {
      return std::unexpected(with_path(kSaveFailedPrefix, file, published.error().system_text()));
    }
    return std::unexpected(with_path(kTempWriteFailedPrefix, temporary->path(), published.error().system_text()));
  }
  if (hook) hook(ProjectSaveStep::Replaced);
  return file;
}

}  // namespace

std::expected<ordered_json, std::string> save_zendur_project(const Folders& folders,
                                                            const ZendurSaveProjectRequest& request,
                                                            const ProjectFileOptions& options) {
  auto file = save_project_file(folders, request, options);
  if (!file) return std::unexpected(std::move(file.error()));
  ordered_json answer;
  answer["path"] = path_text(*file);
  answer["project"] = request.project;
  return answer;
}

std::expected<ordered_json, std::string> save_zendur_project(const Folders& folders, ZendurSaveProjectRequest&& request,
                                                            const ProjectFileOptions& options) {
  auto file = save_project_file(folders, request, options);
  if (!file) return std::unexpected(std::move(file.error()));
  ordered_json answer;
  answer["path"] = path_text(*file);
  answer["project"] = take_as_answer(std::move(request.project));
  return answer;
}

std::expected<ordered_json, std::string> load_zendur_project(const Folders& folders,
                                                            const ZendurLoadProjectRequest& request,
                                                            const ProjectFileOptions& options) {
  const std::filesystem::path file = zendur_project_file_path(folders, request.output_dir, request.project_name);
  ordered_json answer;
  answer["path"] = path_text(file);
  answer["project"] = nullptr;

  // The project file itself, never a link out of the folder (nor "AI建模" as a link); anything but a
  // regular file is no project.
  std::filesystem::path source = file;
  auto folder =
      Folder::open_below(file.parent_path().parent_path(), std::filesystem::path(std::string(kModelingFolderName)));
  if (!folder && (folder.error().error_number == ENOENT || folder.error().error_number == ELOOP ||
                  folder.error().error_number == ENOTDIR)) {
    return answer;
  }
  if (!folder) return std::unexpected(with_path(kReadFailedPrefix, file, folder.error().system_text()));
  auto opened = folder->open_file(file.filename().native());
  // Only a missing project file falls back, and only to a temporary that holds a whole project: one cut
  // short by a save that died while writing it is as good as nothing.
  const bool fallback = !opened && opened.error().error_number == ENOENT;
  if (fallback) {
    source = file.parent_path() / kTemporaryName;
    opened = folder->open_file(std::string(kTemporaryName));
    if (!opened) return answer;
  }
  if (!opened && (opened.error().not_regular() || opened.error().error_number == ELOOP)) return answer;
  if (!opened) return std::unexpected(with_path(kReadFailedPrefix, source, opened.error().system_text()));
  // Refused by its size before any of it is read; the reader stops at the limit too.
  if (opened->size() > options.limit) {
    if (fallback) return answer;
    return std::unexpected(std::string(kProjectFileTooLarge));
  }
  JsonFileOptions read_options;
  read_options.max_bytes = options.limit;
  auto parsed = json_read_file(opened->fd(), read_options);
  if (!parsed && fallback) return answer;
  if (!parsed) {
    const JsonFileFailure& failure = parsed.error();
    switch (failure.kind) {
      case JsonFileFailureKind::TooLarge: return std::unexpected(std::string(kProjectFileTooLarge));
      case JsonFileFailureKind::NotJson: return std::unexpected(with_path(kNotJsonPrefix, source, failure.text));
      case JsonFileFailureKind::Unreadable: break;
    }
    return std::unexpected(with_path(kReadFailedPrefix, source, failure.text));
  }
  answer["project"] = std::move(*parsed);
  return answer;
}

}  // namespace calvisk
