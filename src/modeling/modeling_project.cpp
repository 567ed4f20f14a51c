#include "modeling/modeling_project.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "core/atomic_file.hpp"
#include "core/json.hpp"
#include "core/json_large.hpp"
#include "modeling/project_location.hpp"
#include "modeling/unique_fd.hpp"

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

bool is_regular(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

bool exists_at_all(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

enum class ReadOutcome { Read, TooLarge };

// The whole file, refused by its size before it is read (and again while reading, should it grow).
std::expected<std::pair<ReadOutcome, std::string>, int> read_limited(const std::filesystem::path& path,
                                                                     std::uint64_t limit) {
  const UniqueFd fd = UniqueFd::open(path, O_RDONLY);
  if (!fd.ok()) return std::unexpected(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(errno);
  if (static_cast<std::uint64_t>(info.st_size) > limit) return std::pair{ReadOutcome::TooLarge, std::string()};
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(info.st_size));
  std::vector<char> block(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd.get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    bytes.append(block.data(), static_cast<std::size_t>(n));
    if (bytes.size() > limit) return std::pair{ReadOutcome::TooLarge, std::string()};
  }
  return std::pair{ReadOutcome::Read, std::move(bytes)};
}

// The one-time copy of a v2 project that a v3 save is about to replace. Anything that keeps the copy
// from being judged (unreadable, not JSON, another version, a backup already there) skips it.
std::expected<void, std::string> back_up_old_version(const std::filesystem::path& file, const json& project,
                                                    std::uint64_t limit) {
  if (!has_version(project, kCurrentVersion) || !is_regular(file)) return {};
  const std::filesystem::path backup = file.parent_path() / kBackupName;
  if (exists_at_all(backup)) return {};
  auto old = read_limited(file, limit);
  if (!old || old->first != ReadOutcome::Read) return {};
  auto parsed = json_parse(old->second);
  if (!parsed || !has_version(*parsed, kOldVersion)) return {};
  // Never over anything: a backup is written once and kept for good.
  if (auto written = create_file_exclusive(backup, old->second); !written) {
    if (written.error().step == FileStep::SyncFolder) return {};
    return std::unexpected(with_path(kBackupFailedPrefix, backup, std::strerror(written.error().error_number)));
  }
  return {};
}

}  // namespace

std::expected<ordered_json, std::string> save_zendur_project(const Folders& folders,
                                                            const ZendurSaveProjectRequest& request,
                                                            const ProjectFileOptions& options) {
  const ProjectSaveHook& hook = options.hook;
  const std::string text = json_pretty(request.project);
  if (text.size() > options.limit) return std::unexpected(std::string(kProjectTooLarge));

  const std::filesystem::path file = zendur_project_file_path(folders, request.output_dir, request.project_name);
  const std::filesystem::path folder = file.parent_path();
  if (folder.empty()) return std::unexpected(std::string(kPathInvalid));
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(with_path(kFolderFailedPrefix, folder, ec.message()));

  if (auto backed_up = back_up_old_version(file, request.project, options.limit); !backed_up) {
    return std::unexpected(std::move(backed_up.error()));
  }
  if (hook) hook(ProjectSaveStep::BackupWritten);

  auto writer = AtomicFileWriter::open(file);
  if (!writer) {
    return std::unexpected(with_path(kTempWriteFailedPrefix, folder / kTemporaryName,
                                     std::strerror(writer.error().error_number)));
  }
  if (auto appended = writer->append(text); !appended) {
    return std::unexpected(with_path(kTempWriteFailedPrefix, writer->temporary_path(),
                                     std::strerror(appended.error().error_number)));
  }
  if (hook) hook(ProjectSaveStep::TemporaryWritten);
  const std::filesystem::path temporary = writer->temporary_path();
  if (auto committed = writer->commit(); !committed) {
    const FileError& error = committed.error();
    if (error.step == FileStep::Rename) {
      return std::unexpected(with_path(kSaveFailedPrefix, file, std::strerror(error.error_number)));
    }
    // The folder's flush is the only step after the rename; the new project is in place then.
    if (error.step != FileStep::SyncFolder) {
      return std::unexpected(with_path(kTempWriteFailedPrefix, temporary, std::strerror(error.error_number)));
    }
  }
  if (hook) hook(ProjectSaveStep::Replaced);

  ordered_json answer;
  answer["path"] = path_text(file);
  answer["project"] = request.project;
  return answer;
}

std::expected<ordered_json, std::string> load_zendur_project(const Folders& folders,
                                                            const ZendurLoadProjectRequest& request,
                                                            const ProjectFileOptions& options) {
  const std::filesystem::path file = zendur_project_file_path(folders, request.output_dir, request.project_name);
  ordered_json answer;
  answer["path"] = path_text(file);
  answer["project"] = nullptr;

  std::filesystem::path source = file;
  if (!is_regular(file)) {
    // Only a missing project file falls back; a folder of that name is no project at all.
    const std::filesystem::path temporary = file.parent_path() / kTemporaryName;
    if (exists_at_all(file) || !is_regular(temporary)) return answer;
    source = temporary;
  }
  const UniqueFd fd = UniqueFd::open(source, O_RDONLY);
  if (!fd.ok()) return std::unexpected(with_path(kReadFailedPrefix, source, std::strerror(errno)));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(with_path(kReadFailedPrefix, source, std::strerror(errno)));
  // Refused by its size before any of it is read; the reader stops at the limit too.
  if (static_cast<std::uint64_t>(info.st_size) > options.limit) return std::unexpected(std::string(kProjectFileTooLarge));
  JsonFileOptions read_options;
  read_options.max_bytes = options.limit;
  auto parsed = json_read_file(fd.get(), read_options);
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
