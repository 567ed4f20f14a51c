/*
 * Downloads the chosen route's installer for one operation id. Under the UpdateState lock, the
 * download takes the single active slot and snapshots the manifest. It then streams the HTTP body
 * into a locked temporary, hashing it and emitting throttled progress. Next it checks the length,
 * the published checksum and the executable format, publishes the temporary as the .exe and, under
 * the lock again, records it only if the manifest is unchanged and no cancel arrived.
 * UpdateDownloadGuard ties clean-up to scope. One CancelCheck closure, re-armed before each wait,
 * tells a cancel apart from a silent peer.
 */
#include "updates/update_download.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>
#include <utility>

#include "core/file_leftovers.hpp"
#include "core/file_writing.hpp"
#include "core/random.hpp"
#include "core/sha256.hpp"
#include "core/task_context.hpp"
#include "core/text.hpp"
#include "net/http_client.hpp"
#include "platform/folders.hpp"
#include "session/update_manifest.hpp"
#include "updates/installer_check.hpp"
#include "updates/package_claim.hpp"
#include "updates/update_routes.hpp"
#include "updates/update_texts.hpp"

namespace calvisk {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Failures carry the update_failed_error wording; a cancel answers the bare kUpdateCancelled text.
std::unexpected<std::string> failed(std::string_view reason) { return std::unexpected(update_failed_error(reason)); }
std::unexpected<std::string> cancelled() { return std::unexpected(std::string(kUpdateCancelled)); }

bool valid_operation_id(std::string_view id) {
  // Allows 1 to kMaxOperationIdChars (80) ASCII letters, digits or hyphens: "op-42" passes, while
  // "op_42" and "" fail.
  if (id.empty() || id.size() > kMaxOperationIdChars) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::optional<std::string> random_base_name() {
  auto bytes = random_bytes(sizeof(std::uint64_t));
  if (!bytes || bytes->size() != sizeof(std::uint64_t)) return std::nullopt;
  std::uint64_t value = 0;
  // Eight random bytes become a decimal name of up to 20 digits. A failing random source is
  // reported as kPartialFileNotCreated.
  std::memcpy(&value, bytes->data(), sizeof value);
  return "package-" + std::to_string(value);
}

// The header's value when every byte is visible ASCII or a tab, else "", with ASCII letters lowered.
std::string content_type_of(const HttpHeaders& headers) {
  auto value = headers.get("Content-Type");
  if (!value) return "";
  std::string out;
  for (char c : *value) {
    const auto byte = static_cast<unsigned char>(c);
    // A header rejected here reads as "", which passes the text/json test, so a malformed
    // Content-Type never blocks the download.
    if (byte != '\t' && (byte < 32 || byte > 126)) return "";
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

std::optional<std::uint64_t> content_length_of(const HttpHeaders& headers) {
  auto value = headers.get("Content-Length");
  if (!value) return std::nullopt;
  std::string_view text = *value;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  std::uint64_t length = 0;
  // from_chars takes no sign and no overflow past 64 bits; " 1024\t" gives 1024, while "12 34" or
  // "-5" gives nullopt and the length is then treated as unknown.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return length;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // The published checksum may be upper-case hex; the computed one is always lower-case.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// "package-<digits>.calvisk-tmp-<random>.part" while it arrives: a temporary of the file layer, locked.
constexpr TempNames kPackagePartNames{".part"};

// Exists from the registration of a download to its end, whichever way it ends.
class UpdateDownloadGuard {
 public:
  UpdateDownloadGuard(UpdateState& state, fs::path installer, std::shared_ptr<ActiveUpdateDownload> download)
      : state_(state), installer_(std::move(installer)), download_(std::move(download)) {}
  UpdateDownloadGuard(const UpdateDownloadGuard&) = delete;
  UpdateDownloadGuard& operator=(const UpdateDownloadGuard&) = delete;

  // The part file removes itself; an installer that was published but never recorded goes here.
  ~UpdateDownloadGuard() {
    // Runs on every return, including those before the installer was published; the removal's
    // result is ignored.
    if (!completed_) (void)remove_file(installer_);
    // Only this very download is taken out of the slot, never a later one with the same operation id.
    auto guard = state_.lock();
    // Compares pointers, so a download registered later under the same operation id keeps its
    // slot.
    if (guard && (*guard)->active == download_) (*guard)->active.reset();
  }

  void set_completed() { completed_ = true; }

 private:
  UpdateState& state_;
  fs::path installer_;
  std::shared_ptr<ActiveUpdateDownload> download_;
  bool completed_ = false;
};

}  // namespace

std::expected<nlohmann::json, std::string> client_update_download(UpdateState& state,
                                                                  const UpdateDownloadServices& services,
                                                                  const std::string& route,
                                                                  const std::string& operation_id) {
  const UpdateDownloadLimits& limits = services.limits;
  if (!valid_operation_id(operation_id)) return failed(kInvalidOperationId);

  if (!services.folders) return failed(kCacheFolderUnavailable);
  const fs::path cache = services.folders->cache();
  // A relative cache path would resolve against the working directory, so it is refused like an
  // empty one.
  if (cache.empty() || !cache.is_absolute()) return failed(kCacheFolderUnavailable);
  const fs::path folder = cache / kUpdateDownloadsFolder;
  if (!ensure_dir(folder)) return failed(kDownloadFolderNotCreated);

  auto base = random_base_name();
  if (!base) return failed(kPartialFileNotCreated);
  // The installer name is fixed before registration so the guard knows which file to delete.
  const fs::path installer_path = folder / (*base + ".exe");

  // Registration: one download at a time, any earlier installer discarded, the manifest as it is now.
  std::shared_ptr<ActiveUpdateDownload> download;
  nlohmann::json snapshot;
  std::optional<Url> address;
  {
    auto locked = state.lock();
    if (!locked) return failed(locked.error());
    UpdateRecord& record = **locked;
    // A second download fails at once instead of waiting for the first.
    if (record.active) return failed(kDownloadAlreadyRunning);
    auto selected = select_update_route(record.manifest, route);
    if (!selected) return failed(selected.error());
    discard_finished_package(record);
    download = std::make_shared<ActiveUpdateDownload>(operation_id);
    record.active = download;
    // The snapshot lets the recording step detect a manifest that changed during the transfer.
    snapshot = record.manifest;
    address = std::move(*selected);
  }
  // Built only after registration succeeded, so every later return frees the slot, while the
  // earlier returns never held it.
  UpdateDownloadGuard guard(state, installer_path, download);
  // This client's own recorded installer is gone now. Part files that no live client holds locked were
  // left by a killed download, and each may be 1 GiB: only they go, known by the file layer's whole mark,
  // never a file that merely has the shape of a package name.
  remove_abandoned_temporaries(folder);

  // Every wait races the cancel flag against its own timer; `stop` says which one ended it.
  enum class Stop { None, Cancelled, Silent };
  Stop stop = Stop::None;
  TaskContext* const task = TaskContext::current();
  const auto cancel_requested = [&] { return download->cancelled.load() || (task && task->stop_requested()); };
  Clock::time_point wait_began = Clock::now();
  Clock::duration wait_limit = limits.response;
  // The HTTP client polls this during every wait. Resetting wait_began and wait_limit before each
  // wait lets one closure time the response (15 s by default) and then each body piece afresh: a
  // piece that arrives after 16 s of silence stops as Silent.
  const CancelCheck check = [&] {
    if (cancel_requested()) {
      stop = Stop::Cancelled;
      return true;
    }
    if (Clock::now() - wait_began >= wait_limit) {
      stop = Stop::Silent;
      return true;
    }
    return false;
  };
  const auto wait_failed = [&](const HttpError& error) -> std::unexpected<std::string> {
    // A Cancelled error only means the check returned true; `stop` says whether the user cancelled
    // or the route fell silent.
    if (error.kind != HttpErrorKind::Cancelled) return failed(kConnectionBroken);
    return stop == Stop::Silent ? failed(kRouteNotResponding) : cancelled();
  };

  // No headers of our own: no credential, no proof, no user agent.
  const HttpRequest request{"GET", address->href(), {}, NoBody{}};
  HttpOptions options;
  options.connect_timeout = limits.connect;
  options.deadline = limits.total;
  options.redirects = installer_redirect_policy(is_installer_loopback_host(*address));
  options.ca_file = services.ca_file;

  auto stream = HttpClient().open(request, options, check);
  if (!stream) return wait_failed(stream.error());

  // Any status outside 200–299 fails; 404 gives the head text, then "404", then the tail text.
  if (const int status = stream->status(); status < 200 || status > 299) {
    return failed(std::string(kHttpFailureHead) + std::to_string(status) + std::string(kHttpFailureTail));
  }
  const std::string content_type = content_type_of(stream->headers());
  // Substring tests: "text/html; charset=utf-8" and "application/json" are refused, while
  // "application/octet-stream" or a missing header pass.
  if (content_type.find("text/") != std::string::npos || content_type.find("json") != std::string::npos) {
    return failed(kWebPageNotInstaller);
  }
  const std::optional<std::uint64_t> total = content_length_of(stream->headers());
  // Only a declared length is refused early; an undeclared one is bounded piece by piece below.
  if (total && *total > limits.max_bytes) return failed(kInstallerTooLarge);

  // The part file is locked from its making on, and the lock passes to the recorded installer as its claim.
  auto file = TempFile::create(folder, *base, kPackagePartNames, 0600);
  // Created only after the headers were accepted, so refused responses leave no part file.
  if (!file) return failed(kPartialFileNotCreated);
  const fs::path partial_path = file->path();

  std::uint64_t received = 0;
  const Clock::time_point body_start = Clock::now();
  Clock::time_point last_event = body_start;
  Sha256 digest;
  for (;;) {
    // Checked between pieces too, since a fast stream may never wait long enough for the check to
    // run.
    if (cancel_requested()) return cancelled();
    wait_began = Clock::now();
    wait_limit = limits.piece_gap;
    auto piece = stream->read_chunk(check);
    if (!piece) return wait_failed(piece.error());
    if (!*piece) break;
    const std::string& bytes = **piece;
    received += bytes.size();
    // Counted before writing, so a piece that would pass max_bytes is never written.
    if (received > limits.max_bytes) return failed(kInstallerTooLarge);
    if (!file->write(bytes)) return failed(kDownloadNotSaved);
    digest.update(bytes);

    const auto now = Clock::now();
    // Throttled to event_interval, but the piece that completes a declared length always reports.
    if (now - last_event >= limits.event_interval || (total && received == *total)) {
      // The 1 ms floor avoids dividing by zero; 5,000,000 bytes after 2 s report a speed of
      // 2,500,000 bytes per second.
      const double seconds = std::max(std::chrono::duration<double>(now - body_start).count(), 0.001);
      const nlohmann::json payload{{"operationId", operation_id},
                                   {"route", route},
                                   {"received", received},
                                   {"total", total ? nlohmann::json(*total) : nlohmann::json(nullptr)},
                                   {"speed", static_cast<double>(received) / seconds}};
      if (services.emit_progress) {
        try {
          services.emit_progress(payload);
        } catch (...) {
          // A window that cannot take the event does not stop the download.
        }
      }
      last_event = now;
    }
  }
  // Flushed before the checks and the publish, so the installer that gets recorded has its bytes
  // on disk.
  if (!file->sync()) return failed(kDownloadNotSaved);

  if (cancel_requested()) return cancelled();
  // An empty body fails, and so does a mismatch such as 900 bytes received for a declared 1000. A
  // cancel after the last piece answers as cancelled.
  if (received == 0 || (total && *total != received)) return failed(kDownloadIncomplete);

  std::string sha256;
  append_hex_lower(digest.finish(), sha256);
  bool hash_verified = false;
  // The checksum is optional: if it is missing, not a string or empty, hash_verified stays false
  // instead of failing.
  if (auto published = snapshot.find("packageSha256");
      snapshot.is_object() && published != snapshot.end() && published->is_string() &&
      !published->get_ref<const std::string&>().empty()) {
    if (!equal_ignoring_ascii_case(published->get_ref<const std::string&>(), sha256)) return failed(kChecksumMismatch);
    hash_verified = true;
  }
  if (auto checked = check_windows_installer(partial_path); !checked) return failed(checked.error());

  if (!file->publish(installer_path.filename().native(), Publish::Replace)) return failed(kInstallerNotSaved);
  // The part file's lock descriptor becomes the recorded installer's claim; adopt gives null for a
  // negative descriptor.
  const std::shared_ptr<const PackageFileClaim> claim = PackageFileClaim::adopt(file->release_lock());

  if (services.before_record) services.before_record();
  {
    auto locked = state.lock();
    if (!locked) return failed(locked.error());
    UpdateRecord& record = **locked;
    // Since guard.set_completed has not run yet, this return lets the guard delete the already
    // published installer.
    if (!manifest_values_equal(record.manifest, snapshot) || cancel_requested()) return cancelled();
    // A missing or non-string latestVersion is recorded as "".
    const auto version = snapshot.is_object() ? snapshot.find("latestVersion") : snapshot.end();
    record.finished = FinishedUpdatePackage{
        operation_id, installer_path, sha256,
        version != snapshot.end() && version->is_string() ? version->get<std::string>() : std::string(),
        hash_verified, claim};
    // Marked inside the lock; the guard then keeps the file but still clears the slot when the
    // function returns.
    guard.set_completed();
  }
  return nlohmann::json{{"hashVerified", hash_verified}, {"size", received}};
}

}  // namespace calvisk
