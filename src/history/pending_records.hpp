#pragma once
// Pending-save records: a small crash-safe record for every generated image whose project save or whose
// history sidecar is unfinished, kept in the pending folder so that the history window can list it and
// the user can retry it.
//
//   <pending>/.records/<key>.json    PendingHistoryRecord: the saved-image row + "metadata" and
//                                    "historyIndexPending", compact JSON
//   <pending>/.locations/<key>.json  LocationRecord: a copy a retry saved into a folder the user chose
//   <pending>/.history-metadata/     sidecars of the cached copies
//
// <key> is the lower-case hex SHA-256 of normalize_history_path of the image path. Every function here that
// reads or writes records holds the history save lock for its whole run; the pending listing holds it
// while it reads the record files, and parses them after.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/file_steps.hpp"
#include "history/history_sidecar.hpp"
#include "platform/folders.hpp"
#include "platform/pending_calls.hpp"

namespace calvisk {

inline constexpr std::string_view kRecordsFolder = ".records";
inline constexpr std::string_view kLocationsFolder = ".locations";

// The most a record or a location record may hold, for the writers that make them and the readers that
// take them back (the listing, the settling, the retry) alike. A record carries the history metadata a page
// sent with one call, so at most a window's argument bytes; a location record carries that metadata and a
// copy of its "generation", so twice that. A mebibyte more is room for the client's own members (paths,
// names, stamps). A writer whose record is larger all the same (a number the page wrote short grows when it
// is written again) leaves out what it must of the page's metadata (write_pending_record), so every record
// the client writes is one it reads back; a larger file is none of ours and is passed over unread.
inline constexpr std::uint64_t kRecordRowRoom = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kRecordByteLimit = (std::uint64_t{2} << 30) + kRecordRowRoom;
static_assert(kRecordByteLimit >= 2 * std::uint64_t{PendingCallLimits{}.argument_bytes} + kRecordRowRoom,
              "a location record holds the metadata of a window's arguments twice");

// The bound in force: kRecordByteLimit, or the smaller one a test set.
std::uint64_t record_byte_limit();

// For tests: a smaller bound for every writer and reader of records while it lives, so that a record at
// and past it is cheap to make.
class ScopedRecordByteLimit {
 public:
  explicit ScopedRecordByteLimit(std::uint64_t limit);
  ~ScopedRecordByteLimit();
  ScopedRecordByteLimit(const ScopedRecordByteLimit&) = delete;
  ScopedRecordByteLimit& operator=(const ScopedRecordByteLimit&) = delete;

 private:
  std::uint64_t previous_;
};

// A folder of the pending history that cannot be made, opened or listed (the pending folder or one of its
// record folders; a link in the records folder's place among the causes), or a record in it that cannot
// be read: followed by the folder's path and the system's text.
inline constexpr std::string_view kReadRecordFolderFailed = "读取历史恢复记录目录失败 ";

// Heads of a failed record write (pending records and location records alike), each followed by the folder
// or file and the system's text.
inline constexpr std::string_view kCreateRecordFolderFailed = "创建历史恢复记录目录失败 ";
inline constexpr std::string_view kCreateRecordTempFailed = "创建历史恢复记录临时文件失败 ";
inline constexpr std::string_view kWriteRecordTempFailed = "写入历史恢复记录临时文件失败 ";
inline constexpr std::string_view kCommitRecordTempFailed = "提交历史恢复记录失败 ";

// The text of a record written without some of the page's metadata: followed by the members left out, each
// cut to kLeftOutNameBytes, joined with ", " ("generation.<name>" for a member of its "generation").
inline constexpr std::string_view kRecordMembersLeftOut = "历史恢复记录过大，已省略元数据: ";
inline constexpr std::size_t kLeftOutNameBytes = 64;
std::string record_members_left_out_text(const std::vector<std::string>& names);

// The path as text (invalid UTF-8 as U+FFFD), without any leading "\\?\", backslashes as "/", lower-cased
// with full Unicode case mapping. Nothing else: no trimming, no "." or ".." resolution.
std::string normalize_history_path(const std::filesystem::path& path);
std::string history_record_key(const std::filesystem::path& path);
// The same key from a path's bytes (its native text), for a caller that holds names rather than paths.
std::string history_record_key_of_text(std::string_view native);

std::filesystem::path pending_record_path(const Folders& folders, const std::filesystem::path& image);
std::filesystem::path location_record_path(const Folders& folders, const std::filesystem::path& image);

// The record files of `image` in `subfolder` (kRecordsFolder or kLocationsFolder) of the pending folder.
// The subfolder is reached beneath the pending folder and never through a link, as the sidecars' folder
// is: a link planted there leads no write, read or removal outside. Nothing beyond such a link is ours, so
// for reading and removing it holds no record, as a missing subfolder does; a write there is refused.
// Without a pending folder there are no records, and none is written (never into the current folder).
//
// The record's text; ENOENT when there is none, EFBIG when the file is above record_byte_limit().
std::expected<std::string, FileFailure> read_pending_file(const Folders& folders, std::string_view subfolder,
                                                          const std::filesystem::path& image);
// kReadRecordFolderFailed for `subfolder` of the pending folder, with the failure's system text.
std::string record_folder_read_failed(const Folders& folders, std::string_view subfolder, const FileFailure& failure);
// Writes the record's compact text as write_file_with_parents does, the subfolder made when missing;
// failures are told with the record texts above ("创建历史恢复记录目录失败 <subfolder>: <system text>" for a
// link there). A text above record_byte_limit() is written without the page's own members of the record's
// "metadata", largest first, until it fits: those beyond the row's keys and "generation", and those of its
// "generation" beyond "storage" (each left out of the record's own copy of "generation" too). The answer
// names the members left out; a record that does not fit even so is refused
// ("写入历史恢复记录临时文件失败 <file>: <EFBIG's text>").
std::expected<std::vector<std::string>, std::string> write_pending_record(const Folders& folders,
                                                                          std::string_view subfolder,
                                                                          const std::filesystem::path& image,
                                                                          const nlohmann::json& record);
// Removes it; no record, or something under its name that is no regular file, is left alone without error.
std::expected<void, FileFailure> remove_pending_file(const Folders& folders, std::string_view subfolder,
                                                     const std::filesystem::path& image);

// Removes a cached copy by its name in its folder, then its sidecar in ".history-metadata" beneath that
// folder (never through a link there; a failure ignored). The answer is the copy's removal.
std::expected<void, FileFailure> remove_cached_copy(const std::filesystem::path& cache);

// The history metadata stored as an image's sidecar: `base` when it is an object (else {}), with the row's
// "id", "fileName", "filePath", "targetPath", "pendingSave", "historyIndexPending", "mime", "size" and
// "createdAt" copied over where the row has them, and "generation"."storage" made an object holding the
// row's "fileName", "filePath", "targetPath" and "pendingSave" (null where the row lacks one).
nlohmann::json merge_history_metadata(const nlohmann::json& row, const nlohmann::json& base);

// Records the row (an object, changed in place: "metadata" and "historyIndexPending" are set, the
// metadata whole) under the key of its "filePath", writes the image's sidecar, and then keeps the record
// only while the row's "pendingSave" is true. On a sidecar failure the record stays with
// "historyIndexPending" true. The answer names the members of the page's metadata that the record it keeps
// was written without (write_pending_record); none when it keeps none.
std::expected<std::vector<std::string>, std::string> record_pending_history(
    const Folders& folders, nlohmann::json& row, const std::optional<nlohmann::json>& metadata);

// After the page stored an image's sidecar: a pending record is refreshed with the metadata, any other
// record of the image deleted. No record is no error; one that cannot be read (its folder not one, no
// descriptor left, above record_byte_limit()) fails with kReadRecordFolderFailed for the records folder.
// A refreshed record keeps what fits of the metadata (write_pending_record) without a word: the answer of
// the page's call is the metadata stored, which the sidecar holds whole.
std::expected<void, std::string> settle_pending_record(const Folders& folders, const std::filesystem::path& image,
                                                       const nlohmann::json& metadata);

// Once the project copy is in place: removes the cached copy's record, the cached copy and its sidecar,
// ignoring failures. Does nothing when the history save lock is broken.
void discard_pending_cache(const Folders& folders, const std::filesystem::path& cache);

}  // namespace calvisk
