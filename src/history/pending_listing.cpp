#include "history/pending_listing.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "core/file_queries.hpp"
#include "core/file_reading.hpp"
#include "core/file_writing.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "history/blocking_body.hpp"
#include "history/history_save_lock.hpp"
#include "history/history_sidecar.hpp"
#include "history/media_types.hpp"
#include "history/path_text.hpp"
#include "history/pending_records.hpp"
#include "history/project_listing.hpp"
#include "history/save_folders.hpp"

namespace calvisk {

namespace {

// The entries of a folder in listing order; none when it cannot be opened.
std::optional<std::vector<std::filesystem::path>> list_folder(const std::filesystem::path& folder, int& error_number) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    error_number = errno;
    return std::nullopt;
  }
  std::vector<std::filesystem::path> entries;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    entries.push_back(folder / entry->d_name);
  }
  ::closedir(dir);
  return entries;
}

std::string text_member(const nlohmann::json& object, std::string_view key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A record file's object, when it reads and parses as one.
std::optional<nlohmann::json> read_record_object(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  auto value = json_parse(*text);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

std::string system_error_text(int error_number) { return FileFailure{FileOp::Read, {}, error_number}.system_text(); }

}  // namespace

void allow_media_file(AssetScope& scope, const std::filesystem::path& file) {
  // The file itself, not a link: allowing a link would open whatever it leads to.
  if (media_mime_from_extension(file) && is_plain_file_at(file)) scope.allow_file(file);
}

std::expected<nlohmann::json, std::string> list_pending_history_body(const Folders& folders) {
  auto lock = lock_history_save();
  if (!lock) return std::unexpected(std::move(lock.error()));
  const std::filesystem::path pending = pending_generated_dir(folders);
  const std::filesystem::path records = pending / kRecordsFolder;
  if (auto made = make_folders(records, kPrivateFolderMode); !made) {
    return std::unexpected(made.error().system_text());
  }
  nlohmann::json rows = nlohmann::json::array();
  int error_number = 0;

  auto record_entries = list_folder(records, error_number);
  if (!record_entries) return std::unexpected(system_error_text(error_number));
  for (const auto& entry : *record_entries) {
    if (entry.extension() != ".json") continue;
    auto record = read_record_object(entry);
    if (!record) continue;
    const std::filesystem::path image = text_member(*record, "filePath");
    if (entry.filename().native() != history_record_key(image) + ".json") continue;
    (*record)["missingFile"] = !is_regular_file_at(image);
    rows.push_back(std::move(*record));
  }

  auto cached = list_folder(pending, error_number);
  if (!cached) return std::unexpected(system_error_text(error_number));
  for (const auto& entry : *cached) {
    if (!mime_from_extension(entry.native())) continue;
    // The entry itself must be a regular file: a link under an image name is nothing we cached.
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (exists_at(records / (history_record_key(entry) + ".json"))) continue;
    const auto sidecar = read_history_sidecar(entry);
    std::string target;
    if (sidecar) {
      const auto pointer = nlohmann::json::json_pointer("/generation/storage/targetPath");
      if (sidecar->contains(pointer) && sidecar->at(pointer).is_string()) target = sidecar->at(pointer).get<std::string>();
    }
    const std::string path = path_text(entry);
    const auto name = file_name_of(entry);
    rows.push_back({{"id", path},
                    {"filePath", path},
                    {"fileName", name ? path_text(*name) : std::string(kUnnamedImage)},
                    {"pendingSave", true},
                    {"targetPath", target},
                    {"modified_ms", modified_ms_of(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)},
                    {"metadata", sidecar.value_or(nlohmann::json::object())},
                    {"legacyCache", true}});
  }

  if (auto locations = list_folder(pending / kLocationsFolder, error_number)) {
    for (const auto& entry : *locations) {
      auto record = read_record_object(entry);
      if (!record) continue;
      const std::filesystem::path image = text_member(*record, "filePath");
      if (entry.filename().native() != history_record_key(image) + ".json" || !is_regular_file_at(image)) continue;
      auto sidecar = read_history_sidecar(image);
      if (!sidecar) continue;
      (*record)["metadata"] = std::move(*sidecar);
      (*record)["recoveredLocation"] = true;
      rows.push_back(std::move(*record));
    }
  }
  return rows;
}

nlohmann::json finish_pending_listing(nlohmann::json rows, AssetScope& scope) {
  for (const auto& row : rows) {
    if (const auto it = row.find("filePath"); it != row.end() && it->is_string()) {
      allow_media_file(scope, it->get<std::string>());
    }
  }
  std::vector<nlohmann::json> ordered(std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  std::stable_partition(ordered.begin(), ordered.end(), [](const nlohmann::json& row) {
    const auto it = row.find("pendingSave");
    return it != row.end() && it->is_boolean() && it->get<bool>();
  });
  nlohmann::json out = nlohmann::json::array();
  std::set<std::string> seen;
  for (auto& row : ordered) {
    if (seen.insert(text_member(row, "id")).second) out.push_back(std::move(row));
  }
  return out;
}

std::expected<nlohmann::json, std::string> list_pending_history(const Folders& folders, AssetScope& scope) {
  // `folders` lives as long as the application, so the blocking task may outlive a stopped wait.
  auto rows = run_blocking_body([folders = &folders] { return list_pending_history_body(*folders); });
  if (!rows) return std::unexpected(std::move(rows.error().text));
  return finish_pending_listing(std::move(*rows), scope);
}

}  // namespace calvisk
