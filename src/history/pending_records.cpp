#include "history/pending_records.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>

#include "core/file_queries.hpp"
#include "core/file_reading.hpp"
#include "core/file_writing.hpp"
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

std::filesystem::path pending_record_path(const Folders& folders, const std::filesystem::path& image) {
  return pending_generated_dir(folders) / kRecordsFolder / (history_record_key(image) + ".json");
}

std::filesystem::path location_record_path(const Folders& folders, const std::filesystem::path& image) {
  return pending_generated_dir(folders) / kLocationsFolder / (history_record_key(image) + ".json");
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
  const std::filesystem::path record = pending_record_path(folders, image);

  row["metadata"] = history;
  row["historyIndexPending"] = true;
  if (auto written = write_file_with_parents(record, json_compact(row)); !written) {
    return std::unexpected(std::move(written.error()));
  }
  if (auto written = write_history_sidecar(image, history); !written) return written;

  row["historyIndexPending"] = false;
  history["historyIndexPending"] = false;
  row["metadata"] = history;
  if (is_true(row, "pendingSave")) return write_file_with_parents(record, json_compact(row));
  if (auto removed = remove_file(record); !removed) return std::unexpected(removed.error().system_text());
  return {};
}

std::expected<void, std::string> settle_pending_record(const Folders& folders, const std::filesystem::path& image,
                                                       const nlohmann::json& metadata) {
  auto lock = lock_history_save();
  if (!lock) return std::unexpected(std::move(lock.error()));
  const std::filesystem::path record_path = pending_record_path(folders, image);
  if (!exists_at(record_path)) return {};
  auto text = read_file(record_path);
  if (!text) return std::unexpected(text.error().system_text());
  auto record = json_parse(*text);
  if (!record) return std::unexpected(std::move(record.error()));
  if (is_true(*record, "pendingSave")) {
    (*record)["metadata"] = merge_history_metadata(*record, metadata);
    (*record)["historyIndexPending"] = false;
    return write_file_with_parents(record_path, json_compact(*record));
  }
  if (auto removed = remove_file(record_path); !removed) return std::unexpected(removed.error().system_text());
  return {};
}

void discard_pending_cache(const Folders& folders, const std::filesystem::path& cache) {
  auto lock = lock_history_save();
  if (!lock) return;
  (void)remove_file(pending_record_path(folders, cache));
  (void)remove_file(cache);
  (void)remove_file(history_sidecar_path(cache));
}

}  // namespace calvisk
