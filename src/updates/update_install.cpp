#include "updates/update_install.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "core/runtime.hpp"
#include "core/task_context.hpp"
#include "platform/dialogs.hpp"
#include "platform/installer.hpp"
#include "updates/installer_check.hpp"
#include "updates/update_texts.hpp"

namespace calvisk {

namespace {

std::unexpected<std::string> failed(std::string_view reason) { return std::unexpected(update_failed_error(reason)); }

ConfirmDialogRequest confirmation(const FinishedUpdatePackage& package) {
  std::string text = std::string(kConfirmInstallHead) + package.latest_version + std::string(kConfirmInstallTail);
  text += "\n";
  text += package.hash_verified ? kChecksumVerifiedLine : kChecksumMissingLine;
  text += "\n";
  text += kUnsignedInstallerLine;
  return {MessageLevel::Warning, std::string(kConfirmInstallTitle), std::move(text)};
}

// Shows the dialog and waits for the user without holding anything. Only OK is a yes; a question whose
// page went is taken down unanswered.
bool user_confirms(Dialogs* dialogs, const ConfirmDialogRequest& request, std::stop_token page_gone) {
  if (!dialogs) return false;
  struct Answer {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::optional<bool> ok;
  };
  auto answer = std::make_shared<Answer>();
  dialogs->confirm(request, std::move(page_gone), [answer](bool ok) {
    std::lock_guard lock(answer->mutex);
    answer->ok = ok;
    answer->cv.notify_all();
  });
  std::unique_lock lock(answer->mutex);
  if (TaskContext* task = TaskContext::current()) {
    if (wait_until_ready(*task, lock, answer->cv, [&] { return answer->ok.has_value(); }) == WaitResult::Stopped) {
      return false;
    }
  } else {
    answer->cv.wait(lock, [&] { return answer->ok.has_value(); });
  }
  return *answer->ok;
}

// The page that asked for the installation; it never goes for a call no page made.
std::stop_token page_of_call() {
  const TaskContext* task = TaskContext::current();
  return task ? task->page_gone() : std::stop_token();
}

// The record still names the installer the user confirmed, and no download has started since.
std::expected<void, std::string> still_current(const UpdateRecord& record, const FinishedUpdatePackage& confirmed) {
  if (record.active || !record.finished || record.finished->operation_id != confirmed.operation_id ||
      record.finished->path != confirmed.path) {
    return failed(kUpdateChanged);
  }
  return {};
}

// Runs the release on a task of its own and waits for it at most `limit`; a release still running then
// goes on alone and its outcome is never looked at.
void release_within(const std::function<void()>& release, std::chrono::milliseconds limit) {
  if (!release) return;
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  Runtime::instance().spawn_then([release] { release(); },
                                 [done](const std::expected<void, std::string>&) {
                                   std::lock_guard lock(done->mutex);
                                   done->done = true;
                                   done->cv.notify_all();
                                 });
  std::unique_lock lock(done->mutex);
  done->cv.wait_for(lock, limit, [&] { return done->done; });
}

}  // namespace

std::expected<nlohmann::json, std::string> client_update_install(UpdateState& state,
                                                                 const UpdateInstallServices& services,
                                                                 const std::string& operation_id) {
  FinishedUpdatePackage confirmed;
  {
    auto locked = state.lock();
    if (!locked) return failed(locked.error());
    const UpdateRecord& record = **locked;
    if (record.active) return failed(kWaitForDownload);
    if (!record.finished || record.finished->operation_id != operation_id) return failed(kDownloadInstallerFirst);
    confirmed = *record.finished;
  }

  // The installer closes the client: never for a page that is gone, whatever was answered for it.
  const std::stop_token page_gone = page_of_call();
  const bool confirmed_by_user = user_confirms(services.dialogs, confirmation(confirmed), page_gone);
  if (page_gone.stop_requested()) return std::unexpected(std::string(kUpdateCancelled));
  if (!confirmed_by_user) return nlohmann::json{{"cancelled", true}};

  {
    auto locked = state.lock();
    if (!locked) return failed(locked.error());
    if (auto current = still_current(**locked, confirmed); !current) return std::unexpected(current.error());
  }
  if (!services.installer) return failed(kInstallerNotStarted);

  // The checks read through the file that will be started, so swapping the file under its name after
  // the check changes nothing.
  auto package = services.installer->open(confirmed.path);
  if (!package) return failed(kInstallerUnreadable);
  auto sha256 = sha256_file_hex(**package);
  if (!sha256) return failed(sha256.error());
  if (*sha256 != confirmed.sha256) return failed(kInstallerChanged);
  if (auto checked = check_windows_installer(**package); !checked) return failed(checked.error());

  {
    auto locked = state.lock();
    if (!locked) return failed(locked.error());
    UpdateRecord& record = **locked;
    // A cancel, a new download or a changed manifest while the file was being hashed.
    if (auto current = still_current(record, confirmed); !current) return std::unexpected(current.error());
    if (page_gone.stop_requested()) return std::unexpected(std::string(kUpdateCancelled));
    if (!services.installer->start(**package)) return failed(kInstallerNotStarted);
    record.finished.reset();  // the file stays for the installer
  }

  release_within(services.release_session, services.release_limit);
  if (services.request_exit) services.request_exit(0);
  return nlohmann::json{{"started", true}};
}

}  // namespace calvisk
