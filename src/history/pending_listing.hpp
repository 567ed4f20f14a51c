#pragma once
// The pending history: every image with a pending-save record, every image in the pending folder without
// one (left by an earlier client or a lost record), and every image a retry saved into a folder the user
// chose. The history pages merge these rows into a project's history and offer to save them again.
#include <expected>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "history/pending_records.hpp"
#include "platform/folders.hpp"
#include "platform/shell.hpp"

namespace calvisk {

inline constexpr std::string_view kUnnamedImage = "未命名图片";

// The blocking body: record rows, then legacy cache rows, then location rows, each group in the order its
// folder lists. Record and location files that do not hold a JSON object, or hold more than
// record_byte_limit() bytes (none the client wrote; not read at all), are skipped. The history save lock is
// held while the folders, record files and sidecars are read, and released before the record rows are
// parsed and built.
// Everything in the pending folder is read beneath it and never through a link: a link at ".records" fails
// the listing, one at ".locations" adds no location rows (as a missing folder), and one at the cached
// copies' sidecar folder leaves them without sidecars. A listing that cannot be read whole (a folder it may
// not read, a read error, no descriptor or memory left) fails with kReadRecordFolderFailed rather than
// answer rows that are wrong; it holds three descriptors at most.
std::expected<nlohmann::json, std::string> list_pending_history_body(const Folders& folders);

// For tests: called by list_pending_history_body right after it has released the history save lock, before
// it builds the record rows. An empty function removes it.
void set_pending_listing_unlocked_hook(std::function<void()> hook);

// What the command does with the body's rows once the lock is released: allows every existing image or
// video they name in the asset scope, puts the rows whose "pendingSave" is true first (stable), and keeps
// only the first row of each "id" (a missing or non-text id counts as "").
nlohmann::json finish_pending_listing(nlohmann::json rows, AssetScope& scope);

// The whole command: the body on the blocking pool, then finish_pending_listing.
std::expected<nlohmann::json, std::string> list_pending_history(const Folders& folders, AssetScope& scope);

// Allows the file in the asset scope when it is an existing regular file (not a link) of an image or video
// type.
void allow_media_file(AssetScope& scope, const std::filesystem::path& file);

}  // namespace calvisk
