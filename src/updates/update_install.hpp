#pragma once
// Installation of the recorded installer: the user confirms, the file is hashed again and checked as an
// executable through the one open file that is then started, the record is forgotten (the file stays),
// the session is released within a bounded time and the application is asked to exit with code 0.
//
// The update state's lock is not held while the dialog is open or while the file is hashed: a cancel
// from the window answers at once. The final check that nothing changed meanwhile and the start happen
// under one hold of the lock, so no download, manifest change or cancel can come between them.
#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "updates/update_state.hpp"

namespace calvisk {

class Dialogs;
class Installer;

struct UpdateInstallServices {
  Dialogs* dialogs = nullptr;
  Installer* installer = nullptr;
  // Releases the account session; may hang or fail, neither keeps the client from exiting.
  std::function<void()> release_session;
  std::chrono::milliseconds release_limit{2'000};
  std::function<void(int exit_code)> request_exit;
};

// {"started": true} after the installer was started and the exit requested, {"cancelled": true} when
// the user declined, or an "UPDATE_FAILED: " text. The call's page going (before, during or after the
// question, up to the start) takes its question down unanswered and starts nothing: "UPDATE_CANCELLED".
std::expected<nlohmann::json, std::string> client_update_install(UpdateState& state,
                                                                 const UpdateInstallServices& services,
                                                                 const std::string& operation_id);

}  // namespace calvisk
