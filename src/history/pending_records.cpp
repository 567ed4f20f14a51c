#include "history/pending_records.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <sys/stat.h>

#include <array>
#include <cerrno>

#include "core/file_queries.hpp"
#include "core/file_reading.hpp"
#include "core/file_writing.hpp"
#include "core/folder.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "history/file_writer.hpp"
#include "history/history_save_lock.hpp"
#include "history/history_sidecar.hpp"
#include "history/path_text.hpp"
#include "history/save_folders.hpp"

namespace calvisk {

namespace {

constexpr std::array<std::string_view, 9> kRowKeys = {"id",   "fileName", "filePath", "targetPath", "pendingSave",
                                                      "historyIndexPending", "mime", "size", "createdAt"};
constexpr std::array<std::string_view, 4> kStorageKeys = {"fileName", "filePath", "targetPath", "pendingSave"};

bool is_true(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return false;
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::string text_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

namespace {

std::string normalize_history_text(std::string_view native) {
  std::string text = lossy_utf8(native);
  constexpr std::string_view kVerbatim = "\\\\?\\";
  // Counted first and cut once: erasing one prefix at a time moved the rest of the text each time.
  std::size_t prefix = 0;
  while (std::string_view(text).substr(prefix).starts_with(kVerbatim)) prefix += kVerbatim.size();
  text.erase(0, prefix);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string lowered;
  unicode.toUTF8String(lowered);
  return lowered;
}

}  // namespace

std::string normalize_history_path(const std::filesystem::path& path) { return normalize_history_text(path.native()); }

std::string history_record_key(const std::filesystem::path& path) { return sha256_hex(normalize_history_path(path)); }

std::string history_record_key_of_text(std::string_view native) { return sha256_hex(normalize_history_text(native)); }

namespace {

std::string record_name(const std::filesystem::path& image) { return history_record_key(image) + ".json"; }

}  // namespace

std::filesystem::path pending_record_path(const Folders& folders, const std::filesystem::path& image) {
  return pending_generated_dir(folders) / kRecordsFolder / record_name(image);
}

std::filesystem::path location_record_path(const Folders& folders, const std::filesystem::path& image) {
  return pending_generated_dir(folders) / kLocationsFolder / record_name(image);
}

namespace {

// No record: without a pending folder there is nowhere safe for records (and never the current folder).
std::unexpected<FileFailure> no_pending_folder(std::string_view subfolder, const std::filesystem::path& image) {
  return std::unexpected(FileFailure{FileOp::Open, std::filesystem::path(subfolder) / record_name(image), ENOENT});
}

// The subfolder beneath the pending folder; none when there is none of ours there: no pending folder, no
// subfolder, or a link in its place.
std::expected<std::optional<Folder>, FileFailure> open_pending_subfolder(const std::filesystem::path& pending,
                                                                         std::string_view subfolder) {
  if (pending.empty()) return std::optional<Folder>();
  auto base = Folder::open(pending);
  if (!base && base.error().error_number == ENOENT) return std::optional<Folder>();
  if (!base) return std::unexpected(std::move(base.error()));
  auto folder = base->open_beneath(std::filesystem::path(subfolder));
  if (folder) return std::optional<Folder>(std::move(*folder));
  if (folder.error().error_number == ENOENT || folder.error().error_number == ELOOP) return std::optional<Folder>();
  return std::unexpected(std::move(folder.error()));
}

}  // namespace

std::expected<std::string, FileFailure> read_pending_file(const Folders& folders, std::string_view subfolder,
                                                          const std::filesystem::path& image) {
  const std::filesystem::path pending = pending_generated_dir(folders);
  auto folder = open_pending_subfolder(pending, subfolder);
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (!*folder) return no_pending_folder(subfolder, image);
  return (*folder)->read_file(record_name(image), kRecordReadLimit);
}

std::string record_folder_read_failed(const Folders& folders, std::string_view subfolder, const FileFailure& failure) {
  return std::string(kReadRecordFolderFailed) + path_text(pending_generated_dir(folders) / subfolder) + ": " +
         failure.system_text();
}

std::expected<void, std::string> write_pending_file(const Folders& folders, std::string_view subfolder,
                                                    const std::filesystem::path& image, ByteView bytes) {
  // A record, not an image: its failures say so.
  static constexpr FileWriterTexts kRecordTexts{kCreateRecordFolderFailed, kCreateRecordTempFailed,
                                                kWriteRecordTempFailed, kCommitRecordTempFailed};
  const std::filesystem::path pending = pending_generated_dir(folders);
  const std::filesystem::path path = pending / subfolder;
  auto folder = pending.empty() ? std::expected<Folder, FileFailure>(no_pending_folder(subfolder, image))
                                : Folder::make_below(pending, std::filesystem::path(subfolder), kUserFolderMode);
  if (!folder) {
    return std::unexpected(std::string(kCreateRecordFolderFailed) + path_text(path) + ": " +
                           folder.error().system_text());
  }
  return write_file_in(*folder, record_name(image), bytes, kRecordTexts);
}

std::expected<void, FileFailure> remove_pending_file(const Folders& folders, std::string_view subfolder,
                                                     const std::filesystem::path& image) {
  auto folder = open_pending_subfolder(pending_generated_dir(folders), subfolder);
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (!*folder) return {};
  const std::string name = record_name(image);
  if (!(*folder)->has_regular_file(name)) return {};
  return (*folder)->remove_file(name);
}

std::expected<void, FileFailure> remove_cached_copy(const std::filesystem::path& cache) {
  const auto parent = parent_folder_of(cache);
  const auto name = file_name_of(cache);
  if (!parent || !name) return std::unexpected(FileFailure{FileOp::Remove, cache, ENOENT});
  auto folder = Folder::open(*parent);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto removed = folder->remove_file(name->native());
  if (auto sidecars = folder->open_beneath(std::filesystem::path(kSidecarFolder))) {
    const std::string sidecar = history_sidecar_path(cache).filename().native();
    if (const auto status = sidecars->status_of(sidecar); status && !S_ISDIR(status->st_mode)) {
      (void)sidecars->remove_file(sidecar);
    }
  }
  return removed;
}

nlohmann::json merge_history_metadata(const nlohmann::json& row, const nlohmann::json& base) {
  nlohmann::json out = base.is_object() ? base : nlohmann::json::object();
  if (row.is_object()) {
    for (const std::string_view key : kRowKeys) {
      if (const auto it = row.find(key); it != row.end()) out[std::string(key)] = *it;
    }
  }
  auto& generation = out["generation"];
  if (!generation.is_object()) generation = nlohmann::json::object();
  auto& storage = generation["storage"];
  if (!storage.is_object()) storage = nlohmann::json::object();
  for (const std::string_view key : kStorageKeys) {
    const auto it = row.is_object() ? row.find(key) : row.end();
    storage[std::string(key)] = row.is_object() && it != row.end() ? *it : nlohmann::json(nullptr);
  }
  return out;
}

std::expected<void, std::string> record_pending_history(const Folders& folders, nlohmann::json& row,
                                                        const std::optional<nlohmann::json>& metadata) {
  auto lock = lock_history_save();
  if (!lock) return std::unexpected(std::move(lock.error()));
  const std::filesystem::path image = text_member(row, "filePath");
  nlohmann::json history = merge_history_metadata(row, metadata.value_or(nullptr));

  row["metadata"] = history;
  row["historyIndexPending"] = true;
  if (auto written = write_pending_file(folders, kRecordsFolder, image, json_compact(row)); !written) {
    return std::unexpected(std::move(written.error()));
  }
  if (auto written = write_history_sidecar(image, history); !written) return written;

  row["historyIndexPending"] = false;
  history["historyIndexPending"] = false;
  row["metadata"] = history;
  if (is_true(row, "pendingSave")) return write_pending_file(folders, kRecordsFolder, image, json_compact(row));
  if (auto removed = remove_pending_file(folders, kRecordsFolder, image); !removed) {
    return std::unexpected(removed.error().system_text());
  }
  return {};
}

std::expected<void, std::string> settle_pending_record(const Folders& folders, const std::filesystem::path& image,
                                                       const nlohmann::json& metadata) {
  auto lock = lock_history_save();
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto text = read_pending_file(folders, kRecordsFolder, image);
  if (!text && text.error().error_number == ENOENT) return {};
  if (!text) return std::unexpected(record_folder_read_failed(folders, kRecordsFolder, text.error()));
  auto record = json_parse(*text);
  if (!record) return std::unexpected(std::move(record.error()));
  if (is_true(*record, "pendingSave")) {
    (*record)["metadata"] = merge_history_metadata(*record, metadata);
    (*record)["historyIndexPending"] = false;
    return write_pending_file(folders, kRecordsFolder, image, json_compact(*record));
  }
  if (auto removed = remove_pending_file(folders, kRecordsFolder, image); !removed) {
    return std::unexpected(removed.error().system_text());
  }
  return {};
}

void discard_pending_cache(const Folders& folders, const std::filesystem::path& cache) {
  auto lock = lock_history_save();
  if (!lock) return;
  (void)remove_pending_file(folders, kRecordsFolder, cache);
  (void)remove_cached_copy(cache);
}

}  // namespace calvisk
