/*
 * Keeps the update record behind one lock. A manifest store from the session hook cancels the
 * running download and deletes any finished installer, but only when the section really changes.
 * Cancelling by operation id touches only the entries that match. The process-wide instance
 * installs the hook before it adopts the stored section, so a store that arrives in between wins
 * over the older initial value.
 */
#include "updates/update_state.hpp"

#include <system_error>

#include "core/file_writing.hpp"

#include "session/update_manifest.hpp"
#include "updates/update_texts.hpp"

namespace calvisk {

std::expected<UpdateState::Guard, std::string> UpdateState::lock() {
  auto guard = record_.lock();
  if (!guard) return std::unexpected(std::string(kUpdateStateBroken));
  return std::move(*guard);
}

void discard_finished_package(UpdateRecord& record) {
  if (!record.finished) return;
  (void)remove_file(record.finished->path);
  record.finished.reset();
}

void UpdateState::store_manifest(nlohmann::json manifest) {
  auto guard = lock();
  if (!guard) return;
  UpdateRecord& record = **guard;
  // Set before the equality test, so even an unchanged store stops adopt_initial_manifest from
  // overwriting the record.
  stores_seen_ = true;
  if (manifest_values_equal(record.manifest, manifest)) return;
  if (record.active) record.active->cancelled.store(true);
  discard_finished_package(record);
  record.manifest = std::move(manifest);
}

void UpdateState::adopt_initial_manifest(nlohmann::json manifest) {
  auto guard = lock();
  if (!guard || stores_seen_) return;
  (*guard)->manifest = std::move(manifest);
}

UpdateState& update_state() {
  static UpdateState* const state = [] {
    // Never destroyed: detached downloads may still use it while the process exits. The hook holds the
    // object itself, not this function, so a store running meanwhile never waits on this initialisation.
    auto* made = new UpdateState();
    set_update_manifest_change_hook([made](const nlohmann::json& manifest) { made->store_manifest(manifest); });
    made->adopt_initial_manifest(stored_update_manifest());
    return made;
  }();
  return *state;
}

void client_update_cancel(UpdateState& state, std::string_view operation_id) {
  auto guard = state.lock();
  if (!guard) return;
  UpdateRecord& record = **guard;
  if (record.active && record.active->operation_id == operation_id) record.active->cancelled.store(true);
  // Both slots are checked independently: one id may match the running download, the recorded
  // installer, both or neither.
  if (record.finished && record.finished->operation_id == operation_id) discard_finished_package(record);
}

}  // namespace calvisk
