#pragma once
// The update state: the stored update section, the one installer download that may be running and the
// one downloaded installer that may be waiting to be started. Never persisted.
//
// Everything here is read and written under one lock, held only for short bookkeeping (deleting a
// recorded installer file included), never across a network wait, a file write or a hash. The one
// exception is a download's cancelled flag, which the download polls without the lock.
#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/guarded.hpp"

namespace calvisk {

class PackageFileClaim;

// The running download, shared by the download, the `active` slot and the download's clean-up guard.
// Its waits poll the flag at least every 100 ms; once set, the flag stays set.
struct ActiveUpdateDownload {
  explicit ActiveUpdateDownload(std::string id) : operation_id(std::move(id)) {}
  const std::string operation_id;
  std::atomic<bool> cancelled{false};
};

// A downloaded, checked installer waiting for installation.
struct FinishedUpdatePackage {
  std::string operation_id;
  std::filesystem::path path;  // the ".exe" file in the downloads folder
  std::string sha256;          // 64 lower-case hex digits, taken while downloading
  std::string latest_version;  // the manifest's "latestVersion" string at the start, else ""
  bool hash_verified = false;  // a published checksum was there and matched
  // Keeps other clients' clean-up off the file while it is recorded (updates/package_claim.hpp).
  std::shared_ptr<const PackageFileClaim> claim;
};

struct UpdateRecord {
  nlohmann::json manifest = nullptr;
  std::shared_ptr<ActiveUpdateDownload> active;
  std::optional<FinishedUpdatePackage> finished;
};

class UpdateState {
 public:
  using Guard = Guarded<UpdateRecord>::Guard;

  // The record under the lock, or the broken-state reason (for update_failed_error).
  std::expected<Guard, std::string> lock();

  // Keeps a changed section: a running download is cancelled, a recorded installer is forgotten and its
  // file deleted. A section equal to the stored one (by JSON value) changes nothing.
  void store_manifest(nlohmann::json manifest);

  // The section stored before this state followed the store, unless a store has already come in.
  void adopt_initial_manifest(nlohmann::json manifest);

  Guarded<UpdateRecord>& guarded() { return record_; }

 private:
  Guarded<UpdateRecord> record_;
  bool stores_seen_ = false;  // under the lock
};

// Takes the recorded installer out of the record and deletes its file; a failed deletion is ignored.
void discard_finished_package(UpdateRecord& record);

// The process's update state, following the session's update-section store from its first use on.
UpdateState& update_state();

// Stops the running download with this operation id and discards the installer recorded under it.
// Anything else, or nothing, is left as it is. Never fails and never waits for a download or a hash.
void client_update_cancel(UpdateState& state, std::string_view operation_id);

}  // namespace calvisk
