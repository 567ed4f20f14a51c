/*
 * Stores, reads and removes the per-image JSON records kept under the pending folder, and keeps
 * them in step with each image's history sidecar. A record's file name is the sha256_hex of the
 * image path as normalize_history_text folds it, so spellings that fold alike reach the same
 * record. record_pending_history, settle_pending_record and discard_pending_cache take the history
 * save lock. They then write through write_pending_record, which trims an oversized record with
 * fit_record, or remove through remove_pending_file. The byte limit is shared by the whole
 * process, and ScopedRecordByteLimit swaps it for one scope.
 */
#include "history/pending_records.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>

#include "core/file_names.hpp"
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

// The members a row carries at its top level: merge_history_metadata copies them from the row, and
// fit_record never drops them from "metadata".
constexpr std::array<std::string_view, 9> kRowKeys = {"id",   "fileName", "filePath", "targetPath", "pendingSave",
                                                      "historyIndexPending", "mime", "size", "createdAt"};
// The members mirrored into "generation.storage"; a row without one gets null there.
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
  // The folding runs after backslashes became slashes: "C:\Dir\A.PNG" and "c:/dir/a.png" give the
  // same text and so the same record name.
  unicode.toLower(icu::Locale::getRoot());
  std::string lowered;
  unicode.toUTF8String(lowered);
  return lowered;
}

}  // namespace

std::string normalize_history_path(const std::filesystem::path& path) { return normalize_history_text(path.native()); }

// Both keys fold the same way, so history_record_key(path) equals
// history_record_key_of_text(path.native()).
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
  // The failure is ENOENT on the record's path relative to the pending folder, the same number a
  // missing record file gives, so a caller that reads ENOENT as "no record" treats both alike.
  return std::unexpected(FileFailure{FileOp::Open, std::filesystem::path(subfolder) / record_name(image), ENOENT});
}

// The subfolder beneath the pending folder; none when there is none of ours there: no pending folder, no
// subfolder, or a link in its place.
std::expected<std::optional<Folder>, FileFailure> open_pending_subfolder(const std::filesystem::path& pending,
                                                                         std::string_view subfolder) {
  // An absent pending folder, an absent subfolder and a link in the subfolder's place (ELOOP) all
  // count as no folder; any other error is a failure.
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

namespace {

std::atomic<std::uint64_t>& byte_limit() {
  // Atomic, so a scoped change is seen by every thread that reads it; it starts at
  // kRecordByteLimit.
  static std::atomic<std::uint64_t> limit{kRecordByteLimit};
  return limit;
}

}  // namespace

std::uint64_t record_byte_limit() { return byte_limit().load(); }

// exchange returns the old limit in the same step, and the destructor restores it, so nested
// scopes unwind in reverse order.
ScopedRecordByteLimit::ScopedRecordByteLimit(std::uint64_t limit) : previous_(byte_limit().exchange(limit)) {}

ScopedRecordByteLimit::~ScopedRecordByteLimit() { byte_limit().store(previous_); }

std::string record_members_left_out_text(const std::vector<std::string>& names) {
  std::string text(kRecordMembersLeftOut);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    // A name is the page's text of any length: the warning names it, it need not repeat it.
    const std::string_view name = cut_at_char_boundary(names[i], kLeftOutNameBytes);
    text += name;
    // The ellipsis marks a cut name; a name that fits in kLeftOutNameBytes goes in whole.
    if (name.size() < names[i].size()) text += "…";
  }
  return text;
}

std::expected<std::string, FileFailure> read_pending_file(const Folders& folders, std::string_view subfolder,
                                                          const std::filesystem::path& image) {
  const std::filesystem::path pending = pending_generated_dir(folders);
  auto folder = open_pending_subfolder(pending, subfolder);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // No pending folder or no subfolder reads as ENOENT, as a missing record does.
  if (!*folder) return no_pending_folder(subfolder, image);
  return (*folder)->read_file(record_name(image), record_byte_limit());
}

std::string record_folder_read_failed(const Folders& folders, std::string_view subfolder, const FileFailure& failure) {
  return std::string(kReadRecordFolderFailed) + path_text(pending_generated_dir(folders) / subfolder) + ": " +
         failure.system_text();
}

namespace {

// A member of the page's metadata that a record may be written without: one of "metadata" (`generation`
// false) or one of its "generation" and of the record's own copy of that.
struct Member {
  bool generation = false;
  std::string key;
  // Ordering by generation, then key, breaks size ties in fit_record's sort: metadata members come
  // before generation ones, then by key.
  auto operator<=>(const Member&) const = default;
};

// What a member adds to the compact text of its object: its key, the colon and its value. Its comma is not
// counted, so that what leaving it out saves is never overstated.
std::uint64_t member_bytes(const std::string& key, const nlohmann::json& value) {
  // Example: key "seed" with value 42 counts 6 for the quoted key, 1 for the colon and 2 for "42",
  // 9 in all.
  return json_compact(nlohmann::json(key)).size() + 1 + json_compact(value).size();
}

nlohmann::json* object_member(nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it != object.end() && it->is_object() ? &*it : nullptr;
}

// The record's compact text within `limit`: whole when it fits, else without the page's members, largest
// first, until it fits (`left_out` names them). EFBIG when even that is too large.
std::expected<std::string, int> fit_record(const nlohmann::json& whole, std::uint64_t limit,
                                           std::vector<std::string>& left_out) {
  std::uint64_t estimate = 0;
  {
    std::string text = json_compact(whole);
    if (text.size() <= limit) return text;
    // The whole text is serialised once, and its size becomes the estimate that each dropped
    // member's bytes are taken from, with no new serialisation after each removal.
    estimate = text.size();
  }
  nlohmann::json record = whole;
  nlohmann::json* metadata = object_member(record, "metadata");
  nlohmann::json* generation = metadata ? object_member(*metadata, "generation") : nullptr;
  nlohmann::json* copy = object_member(record, "generation");
  std::map<Member, std::uint64_t> sizes;
  if (metadata) {
    for (const auto& [key, value] : metadata->items()) {
      // "generation" is weighed member by member below, and row keys are never weighed, so a
      // dropped member is only ever page data.
      if (key == "generation" || std::ranges::find(kRowKeys, key) != kRowKeys.end()) continue;
      sizes[{false, key}] += member_bytes(key, value);
    }
  }
  for (nlohmann::json* object : {generation, copy}) {
    if (!object) continue;
    for (const auto& [key, value] : object->items()) {
      // A key found in both generation objects sums both sizes, as it is erased from both;
      // "storage" is never dropped.
      if (key != "storage") sizes[{true, key}] += member_bytes(key, value);
    }
  }
  std::vector<std::pair<std::uint64_t, Member>> largest;
  for (auto& [member, size] : sizes) largest.emplace_back(size, member);
  std::ranges::sort(largest, [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  for (const auto& [size, member] : largest) {
    // Uncounted commas keep the estimate at or above the true size, so stopping here means the
    // record fits. Example: limit 1000, text 1200, members of 150, 80 and 60: dropping 150 gives
    // 1050, dropping 80 gives 970, and the loop stops with 60 kept.
    if (estimate <= limit) break;
    if (member.generation) {
      for (nlohmann::json* object : {generation, copy}) {
        if (object) object->erase(member.key);
      }
      left_out.push_back("generation." + member.key);
    } else {
      metadata->erase(member.key);
      left_out.push_back(member.key);
    }
    estimate -= size;
  }
  std::string text = json_compact(record);
  // Reached when the members that are never dropped are themselves too large for the limit.
  if (text.size() > limit) return std::unexpected(EFBIG);
  return text;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> write_pending_record(const Folders& folders,
                                                                          std::string_view subfolder,
                                                                          const std::filesystem::path& image,
                                                                          const nlohmann::json& record) {
  // A record, not an image: its failures say so.
  static constexpr FileWriterTexts kRecordTexts{kCreateRecordFolderFailed, kCreateRecordTempFailed,
                                                kWriteRecordTempFailed, kCommitRecordTempFailed};
  const std::filesystem::path pending = pending_generated_dir(folders);
  const std::filesystem::path path = pending / subfolder;
  // With no pending folder the failure is made here, so no folder is ever made relative to the
  // current folder.
  auto folder = pending.empty() ? std::expected<Folder, FileFailure>(no_pending_folder(subfolder, image))
                                : Folder::make_below(pending, std::filesystem::path(subfolder), kUserFolderMode);
  if (!folder) {
    return std::unexpected(std::string(kCreateRecordFolderFailed) + path_text(path) + ": " +
                           folder.error().system_text());
  }
  std::vector<std::string> left_out;
  // On success the names of the dropped members are returned; an empty list means the record was
  // written whole.
  auto text = fit_record(record, record_byte_limit(), left_out);
  if (!text) {
    // EFBIG is the only error fit_record returns, so this cause is always strerror's text for it.
    return std::unexpected(std::string(kWriteRecordTempFailed) + path_text(path / record_name(image)) + ": " +
                           std::strerror(text.error()));
  }
  if (auto written = write_file_in(*folder, record_name(image), *text, kRecordTexts); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return left_out;
}

std::expected<void, FileFailure> remove_pending_file(const Folders& folders, std::string_view subfolder,
                                                     const std::filesystem::path& image) {
  auto folder = open_pending_subfolder(pending_generated_dir(folders), subfolder);
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (!*folder) return {};
  const std::string name = record_name(image);
  // When has_regular_file says there is none, there is nothing to remove, and the call succeeds.
  if (!(*folder)->has_regular_file(name)) return {};
  return (*folder)->remove_file(name);
}

std::expected<void, FileFailure> remove_cached_copy(const std::filesystem::path& cache) {
  const auto parent = parent_folder_of(cache);
  const auto name = file_name_of(cache);
  if (!parent || !name) return std::unexpected(FileFailure{FileOp::Remove, cache, ENOENT});
  auto folder = Folder::open(*parent);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // The image's removal result is what is returned; the sidecar is removed after it either way,
  // and its failure is ignored.
  auto removed = folder->remove_file(name->native());
  if (auto sidecars = folder->open_beneath(std::filesystem::path(kSidecarFolder))) {
    const std::string sidecar = history_sidecar_path(cache).filename().native();
    // A directory under the sidecar's name is left alone; only an entry that is not a directory is
    // removed.
    if (const auto status = sidecars->status_of(sidecar); status && !S_ISDIR(status->st_mode)) {
      (void)sidecars->remove_file(sidecar);
    }
  }
  return removed;
}

nlohmann::json merge_history_metadata(const nlohmann::json& row, const nlohmann::json& base) {
  // base supplies everything else; the row's values for kRowKeys overwrite base's.
  nlohmann::json out = base.is_object() ? base : nlohmann::json::object();
  if (row.is_object()) {
    for (const std::string_view key : kRowKeys) {
      if (const auto it = row.find(key); it != row.end()) out[std::string(key)] = *it;
    }
  }
  // A "generation" or "storage" in base that is not an object is replaced by an empty one.
  auto& generation = out["generation"];
  if (!generation.is_object()) generation = nlohmann::json::object();
  auto& storage = generation["storage"];
  if (!storage.is_object()) storage = nlohmann::json::object();
  for (const std::string_view key : kStorageKeys) {
    const auto it = row.is_object() ? row.find(key) : row.end();
    // Every storage key is set, to null when the row lacks it, so no value from base survives
    // there.
    storage[std::string(key)] = row.is_object() && it != row.end() ? *it : nlohmann::json(nullptr);
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> record_pending_history(
    const Folders& folders, nlohmann::json& row, const std::optional<nlohmann::json>& metadata) {
  // Order under the lock: the record marked historyIndexPending, then the sidecar, then the record
  // rewritten or removed. A failure after the first write leaves a record with historyIndexPending
  // true.
  auto lock = lock_history_save();
  if (!lock) return std::unexpected(std::move(lock.error()));
  const std::filesystem::path image = text_member(row, "filePath");
  nlohmann::json history = merge_history_metadata(row, metadata.value_or(nullptr));

  row["metadata"] = history;
  row["historyIndexPending"] = true;
  if (auto written = write_pending_record(folders, kRecordsFolder, image, row); !written) {
    return std::unexpected(std::move(written.error()));
  }
  if (auto written = write_history_sidecar(image, history); !written) {
    return std::unexpected(std::move(written.error()));
  }

  // The flag is cleared both on the row and on the metadata copy that goes back into it.
  row["historyIndexPending"] = false;
  history["historyIndexPending"] = false;
  row["metadata"] = std::move(history);
  // A row still awaiting its save keeps its record, rewritten with the flag cleared; otherwise the
  // record is removed and no members are reported left out.
  if (is_true(row, "pendingSave")) return write_pending_record(folders, kRecordsFolder, image, row);
  if (auto removed = remove_pending_file(folders, kRecordsFolder, image); !removed) {
    return std::unexpected(removed.error().system_text());
  }
  return std::vector<std::string>();
}

std::expected<void, std::string> settle_pending_record(const Folders& folders, const std::filesystem::path& image,
                                                       const nlohmann::json& metadata) {
  auto lock = lock_history_save();
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto text = read_pending_file(folders, kRecordsFolder, image);
  // ENOENT, which includes having no pending folder, means there is no record to settle.
  if (!text && text.error().error_number == ENOENT) return {};
  if (!text) return std::unexpected(record_folder_read_failed(folders, kRecordsFolder, text.error()));
  auto record = json_parse(*text);
  // Text that does not parse is a failure and stays in place; parsed text that is not an object
  // has no true pendingSave and is removed below.
  if (!record) return std::unexpected(std::move(record.error()));
  // A record still pending keeps its place with merged metadata and the flag cleared; any other
  // record is removed.
  if (is_true(*record, "pendingSave")) {
    (*record)["metadata"] = merge_history_metadata(*record, metadata);
    (*record)["historyIndexPending"] = false;
    if (auto written = write_pending_record(folders, kRecordsFolder, image, *record); !written) {
      return std::unexpected(std::move(written.error()));
    }
    return {};
  }
  if (auto removed = remove_pending_file(folders, kRecordsFolder, image); !removed) {
    return std::unexpected(removed.error().system_text());
  }
  return {};
}

void discard_pending_cache(const Folders& folders, const std::filesystem::path& cache) {
  auto lock = lock_history_save();
  // Without the lock nothing is removed, and removal failures are ignored.
  if (!lock) return;
  (void)remove_pending_file(folders, kRecordsFolder, cache);
  (void)remove_cached_copy(cache);
}

}  // namespace calvisk
