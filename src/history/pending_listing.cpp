#include "history/pending_listing.hpp"

#include <cerrno>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/file_queries.hpp"
#include "core/file_reading.hpp"
#include "core/file_writing.hpp"
#include "core/folder.hpp"
#include "core/json.hpp"
#include "core/parallel_ranges.hpp"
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

// A folder entry's name with the type its listing reports (DT_UNKNOWN where the file system gives none).
// Names, not paths: a listing of ten thousand entries made as paths spent most of its time splitting
// each into components that nothing here looks at.
struct FolderEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// The entries of a folder held open, in listing order; an error while reading is the listing's failure,
// never its end.
std::expected<std::vector<FolderEntry>, FileFailure> list_folder(const Folder& folder) {
  auto listing = FolderListing::open(folder);
  if (!listing) return std::unexpected(std::move(listing.error()));
  std::vector<FolderEntry> entries;
  for (;;) {
    auto entry = listing->next();
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (!*entry) return entries;
    entries.push_back({std::string((*entry)->name), (*entry)->type});
  }
}

std::string text_member(const nlohmann::json& object, std::string_view key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A record file's object, when it reads and parses as one (a file too large for a record is not read); a
// failure only when the process lacked the descriptors or memory to read it.
std::expected<std::optional<nlohmann::json>, FileFailure> read_record_object(const Folder& folder,
                                                                             const std::string& name) {
  auto text = folder.read_file(name, record_byte_limit());
  if (!text && text.error().out_of_resources()) return std::unexpected(std::move(text.error()));
  if (!text) return std::nullopt;
  auto value = json_parse(*text);
  if (!value || !value->is_object()) return std::nullopt;
  return std::optional<nlohmann::json>(std::move(*value));
}

std::string system_error_text(int error_number) { return FileFailure{FileOp::Read, {}, error_number}.system_text(); }

}  // namespace

void allow_media_file(AssetScope& scope, const std::filesystem::path& file) {
  // The file itself, not a link: allowing a link would open whatever it leads to.
  if (media_mime_from_extension(file) && is_plain_file_at(file)) scope.allow_file(file);
}

namespace {

// A record file read whole under the history save lock; parsed and checked once the lock is released.
struct RecordBytes {
  std::string name;
  std::string text;
};

// What the listing takes from the disk while it holds the lock: the record files as bytes, and the
// legacy and location rows, whose sidecars must be read under the lock.
struct PendingFiles {
  std::vector<RecordBytes> records;
  // The pending folder's entries by name with their listed types: most records name a cached copy there,
  // whose existence the listing already tells without a look-up of its own.
  std::filesystem::path pending;
  std::unordered_map<std::string, unsigned char> cached_types;
  nlohmann::json legacy = nlohmann::json::array();
  nlohmann::json locations = nlohmann::json::array();
};

std::function<void()>& unlocked_hook() {
  static std::function<void()> hook;
  return hook;
}

// The listing's failures: the folder whose reading failed, and the system's text.
std::unexpected<std::string> read_failed(const std::filesystem::path& folder, const std::string& cause) {
  return std::unexpected(std::string(kReadRecordFolderFailed) + path_text(folder) + ": " + cause);
}

// The record files as bytes, and every name of the records folder (made when missing).
std::expected<void, std::string> read_records(const Folder& pending_folder, PendingFiles& files,
                                              std::unordered_set<std::string>& record_names) {
  const std::filesystem::path records_path = pending_folder.path() / kRecordsFolder;
  // A link in the folder's place is refused as every other folder that cannot be made or listed.
  auto records = pending_folder.make_beneath(std::filesystem::path(kRecordsFolder), kPrivateFolderMode);
  if (!records) return read_failed(records_path, records.error().system_text());
  auto entries = list_folder(*records);
  if (!entries) return read_failed(records_path, entries.error().system_text());
  record_names.reserve(entries->size());
  files.records.reserve(entries->size());
  for (auto& [name, type] : *entries) {
    // The extension ".json" exactly; a name that is only ".json" has none.
    if (name.size() > 5 && name.ends_with(".json")) {
      // A file too large for a record is skipped as any other that is none of ours.
      auto text = records->read_file(name, record_byte_limit());
      if (text) {
        files.records.push_back({name, std::move(*text)});
      } else if (text.error().out_of_resources()) {
        return read_failed(records_path, text.error().system_text());
      }
    }
    record_names.insert(std::move(name));
  }
  return {};
}

// The legacy rows: images of the pending folder without a record, each with its sidecar.
std::expected<void, std::string> read_cached_images(const Folder& pending_folder,
                                                    const std::unordered_set<std::string>& record_names,
                                                    PendingFiles& files) {
  const std::filesystem::path& pending = pending_folder.path();
  auto cached = list_folder(pending_folder);
  if (!cached) return read_failed(pending, cached.error().system_text());
  files.cached_types.reserve(cached->size());
  // An entry's path is this text and its name, as the path library would join them.
  std::string prefix = (pending / "x").native();
  prefix.pop_back();
  // An image with a record is that record's row; checked before the file itself, as most images have one.
  // The record's name is a hash of the path's case-folded text: the costliest step under the lock, so a
  // long listing shares it among a few threads.
  std::vector<char> recorded(cached->size(), 0);
  run_ranges_in_parallel(cached->size(), 512, 4, [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
      const std::string& name = (*cached)[i].name;
      recorded[i] = mime_from_extension(name) &&
                    record_names.contains(history_record_key_of_text(prefix + name) + ".json");
    }
  });
  for (std::size_t i = 0; i < cached->size(); ++i) {
    auto& [name, type] = (*cached)[i];
    const bool image = mime_from_extension(name).has_value();
    if (!image || recorded[i]) {
      files.cached_types.emplace(std::move(name), type);
      continue;
    }
    const std::filesystem::path entry = prefix + name;
    // The entry itself must be a regular file: a link under an image name is nothing we cached.
    const auto status = pending_folder.status_of(name);
    files.cached_types.emplace(std::move(name), type);
    if (!status || !S_ISREG(status->st_mode)) continue;
    const struct stat& st = *status;
    auto sidecar = find_history_sidecar_in(pending_folder, entry);
    if (!sidecar) return read_failed(pending, sidecar.error().system_text());
    std::string target;
    if (*sidecar) {
      const auto pointer = nlohmann::json::json_pointer("/generation/storage/targetPath");
      const nlohmann::json& value = **sidecar;
      if (value.contains(pointer) && value.at(pointer).is_string()) target = value.at(pointer).get<std::string>();
    }
    const std::string path = path_text(entry);
    const auto file_name = file_name_of(entry);
    files.legacy.push_back({{"id", path},
                            {"filePath", path},
                            {"fileName", file_name ? path_text(*file_name) : std::string(kUnnamedImage)},
                            {"pendingSave", true},
                            {"targetPath", target},
                            {"modified_ms", modified_ms_of(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)},
                            {"metadata", sidecar->value_or(nlohmann::json::object())},
                            {"legacyCache", true}});
  }
  return {};
}

// The location records stored under the names their own images give. A missing folder, one that cannot be
// listed, and a link in its place alike hold none; only a lack of descriptors or memory is a failure.
std::expected<std::vector<nlohmann::json>, std::string> read_location_records(const Folder& pending_folder) {
  const std::filesystem::path locations_path = pending_folder.path() / kLocationsFolder;
  std::vector<nlohmann::json> records;
  auto locations_folder = pending_folder.open_beneath(std::filesystem::path(kLocationsFolder));
  if (!locations_folder && locations_folder.error().out_of_resources()) {
    return read_failed(locations_path, locations_folder.error().system_text());
  }
  if (!locations_folder) return records;
  auto entries = list_folder(*locations_folder);
  if (!entries && entries.error().out_of_resources()) return read_failed(locations_path, entries.error().system_text());
  if (!entries) return records;
  for (const auto& [name, type] : *entries) {
    auto record = read_record_object(*locations_folder, name);
    if (!record) return read_failed(locations_path, record.error().system_text());
    if (!*record || name != history_record_key(text_member(**record, "filePath")) + ".json") continue;
    records.push_back(std::move(**record));
  }
  return records;
}

std::expected<PendingFiles, std::string> read_pending_files(const Folders& folders) {
  auto lock = lock_history_save();
  if (!lock) return std::unexpected(std::move(lock.error()));
  const std::filesystem::path pending = pending_generated_dir(folders);
  // Without a pending folder there are no records to list, and none is made in the current folder.
  if (pending.empty()) return read_failed(pending / kRecordsFolder, system_error_text(ENOENT));
  PendingFiles files;
  files.pending = pending;
  // Each step lets go of its folders before the next: the listing never holds more than three descriptors
  // at once (a folder, one below it and a file), so it needs no more to give the whole answer.
  std::vector<nlohmann::json> location_records;
  {
    auto pending_folder = Folder::make(pending, kPrivateFolderMode);
    if (!pending_folder) return read_failed(pending, pending_folder.error().system_text());
    // Every name in the records folder, for the cached images below: the listing was taken under the lock,
    // so a name that is not in it has nothing at that path.
    std::unordered_set<std::string> record_names;
    if (auto read = read_records(*pending_folder, files, record_names); !read) return std::unexpected(read.error());
    if (auto read = read_cached_images(*pending_folder, record_names, files); !read) {
      return std::unexpected(read.error());
    }
    auto read = read_location_records(*pending_folder);
    if (!read) return std::unexpected(read.error());
    location_records = std::move(*read);
  }
  // A location row needs its image in place and its sidecar.
  for (auto& record : location_records) {
    const std::filesystem::path image = text_member(record, "filePath");
    if (!is_regular_file_at(image)) continue;
    auto folder = Folder::open(parent_folder_of(image).value_or("."));
    if (!folder && folder.error().out_of_resources()) {
      return read_failed(pending / kLocationsFolder, folder.error().system_text());
    }
    if (!folder) continue;
    auto sidecar = find_history_sidecar_in(*folder, image);
    if (!sidecar) return read_failed(pending / kLocationsFolder, sidecar.error().system_text());
    if (!*sidecar) continue;
    record["metadata"] = std::move(**sidecar);
    record["recoveredLocation"] = true;
    files.locations.push_back(std::move(record));
  }
  return files;
}

// Whether the image is a regular file (links followed). An image directly in the pending folder is looked
// up in that folder's listing; a link, an unknown type or any other folder is asked of the file system.
bool image_is_regular(const PendingFiles& files, const std::filesystem::path& image) {
  if (image.has_filename() && image.parent_path() == files.pending) {
    const auto found = files.cached_types.find(image.filename().native());
    if (found == files.cached_types.end()) return false;
    if (found->second == DT_REG) return true;
    if (found->second != DT_LNK && found->second != DT_UNKNOWN) return false;
  }
  return is_regular_file_at(image);
}

// A record row: the record's object with "missingFile", when the bytes parse as an object stored under
// the name its own "filePath" gives.
std::optional<nlohmann::json> build_record_row(const PendingFiles& files, const RecordBytes& bytes) {
  auto record = json_parse(bytes.text);
  if (!record || !record->is_object()) return std::nullopt;
  const std::filesystem::path image = text_member(*record, "filePath");
  if (bytes.name != history_record_key(image) + ".json") return std::nullopt;
  (*record)["missingFile"] = !image_is_regular(files, image);
  return std::move(*record);
}

}  // namespace

void set_pending_listing_unlocked_hook(std::function<void()> hook) { unlocked_hook() = std::move(hook); }

std::expected<nlohmann::json, std::string> list_pending_history_body(const Folders& folders) {
  auto files = read_pending_files(folders);
  if (!files) return std::unexpected(std::move(files.error()));
  if (const auto& hook = unlocked_hook()) hook();

  // Record files are written whole and published by rename under the lock, so the bytes read there are a
  // record as it stood; parsing, the name check and the image check need no lock. They are most of the
  // listing's time, so a long listing shares them among a few threads, each with its own run of records.
  std::vector<std::optional<nlohmann::json>> built(files->records.size());
  const auto build_range = [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) built[i] = build_record_row(*files, files->records[i]);
  };
  // One thread below 512 records, at most four for a long listing.
  run_ranges_in_parallel(built.size(), 512, 4, build_range);

  nlohmann::json rows = nlohmann::json::array();
  rows.get_ref<nlohmann::json::array_t&>().reserve(built.size() + files->legacy.size() + files->locations.size());
  for (auto& row : built) {
    if (row) rows.push_back(std::move(*row));
  }
  for (auto& row : files->legacy) rows.push_back(std::move(row));
  for (auto& row : files->locations) rows.push_back(std::move(row));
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
