/*
 * Downloads a generated video into a folder the user chose, one download per target file at a
 * time. download_generated_video checks the address, then save_downloaded_video resolves the
 * folder, derives the file name from the task id and waits for that file's semaphore in a
 * VideoDownloadLocks map, returning a VideoDownloadTarget that holds the permit until it is
 * destroyed. A finished file already at the target is answered at once; otherwise
 * fetch_video_into_target opens the GET and stream_video_into_target writes the chunks into a
 * temporary part file, which is renamed over the final name only after size, emptiness and HTML
 * checks pass. One StallWatch is shared by the cancel check and the chunk loop, and each read
 * restarts it.
 */
#include "video/video_download.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <limits>
#include <system_error>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/file_queries.hpp"
#include "core/file_reading.hpp"
#include "core/text.hpp"
#include "gateway/http_status_text.hpp"
#include "history/path_text.hpp"
#include "session/session_scope.hpp"

namespace calvisk {
namespace {

namespace fs = std::filesystem;

// Hex digits of the task id's SHA-256 appended when cleaning changed the id.
constexpr std::size_t kHashDigits = 8;
// Only this many leading bytes of the body are kept to test for an HTML page.
constexpr std::size_t kSniffBytes = 512;

std::string text(std::string_view a, std::string_view b) { return std::string(a) + std::string(b); }

// Only a header that parses whole as an unsigned decimal counts; "12abc", "-1" or an overflowing
// value give none, and the limit is then enforced only by counting bytes while streaming.
std::optional<std::uint64_t> declared_length(const HttpHeaders& headers) {
  const auto value = headers.get("content-length");
  if (!value) return std::nullopt;
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
  if (error != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return length;
}

std::string ascii_lower(std::string_view in) {
  std::string out(in);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The media type before any ';', trimmed of spaces and tabs and compared in ASCII lower case, so
// "Text/HTML; charset=utf-8" counts as HTML.
bool declared_html(const HttpHeaders& headers) {
  const auto type = headers.get("content-type");
  if (!type) return false;
  std::string_view media = type->substr(0, type->find(';'));
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  return ascii_lower(media) == "text/html";
}

// An HTML page, whatever the reply called it: its first markup after a byte-order mark and blanks.
bool looks_like_html(std::string_view head) {
  // A UTF-8 byte-order mark is skipped before looking for markup.
  if (head.starts_with("\xEF\xBB\xBF")) head.remove_prefix(3);
  while (!head.empty() && (head.front() == ' ' || head.front() == '\t' || head.front() == '\r' ||
                           head.front() == '\n' || head.front() == '\f')) {
    head.remove_prefix(1);
  }
  // Sixteen characters cover "<!doctype html", the longer of the two prefixes, at fourteen.
  const std::string lowered = ascii_lower(head.substr(0, 16));
  return lowered.starts_with("<!doctype html") || lowered.starts_with("<html");
}

// Lower-cased under the root locale, so lock keys for paths that differ only in letter case are
// equal and share one lock.
std::string unicode_lower(std::string_view utf8) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

// An id that needs no cleaning is its own file id; a cleaned one gets "." and eight hash digits of
// the original, so two ids that clean to the same text normally still get different names. An
// empty result is refused by the caller.
std::string video_file_id(std::string_view task_id) {
  std::string cleaned = sanitize_task_id(task_id, kVideoFileIdLimit);
  if (cleaned.empty() || cleaned == task_id) return cleaned;
  return cleaned + "." + sha256_hex(task_id).substr(0, kHashDigits);
}

std::string video_lock_key(const fs::path& canonical_folder, std::string_view file_name) {
  return unicode_lower(path_text(canonical_folder / fs::path(std::string(file_name))));
}

// --- the lock map ---

std::expected<std::shared_ptr<CountingSemaphore>, std::string> VideoDownloadLocks::lock_for(const std::string& key) {
  // Entries whose semaphores nobody holds any more are dropped on every call, so the map only
  // grows with live targets; a live semaphore for the key is shared, otherwise a new one with a
  // single permit is made.
  auto map = map_.lock();
  if (!map) return std::unexpected(std::string(kVideoLocksBroken));
  std::erase_if(**map, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = (**map)[key];
  if (auto live = slot.lock()) return live;
  auto made = std::make_shared<CountingSemaphore>(1);
  slot = made;
  return made;
}

// Zero when the map cannot be locked.
std::size_t VideoDownloadLocks::entries() {
  auto map = map_.lock();
  return map ? (*map)->size() : 0;
}

// Allocated once and never destroyed, so it stays usable while other statics are torn down.
VideoDownloadLocks& video_download_locks() {
  static VideoDownloadLocks* const locks = new VideoDownloadLocks();
  return *locks;
}

// --- the target ---

VideoDownloadTarget::VideoDownloadTarget(fs::path final_path, std::shared_ptr<CountingSemaphore> lock,
                                         CountingSemaphore::Permit permit)
    : final_path_(std::move(final_path)),
      lock_(std::move(lock)),
      permit_(std::move(permit)) {}

VideoDownloadTarget::VideoDownloadTarget(VideoDownloadTarget&& other) noexcept
    : final_path_(std::move(other.final_path_)),
      lock_(std::move(other.lock_)),
      permit_(std::move(other.permit_)) {
  // The moved-from target keeps no permit, so its destructor releases nothing.
  other.permit_.reset();
}

VideoDownloadTarget::~VideoDownloadTarget() {
  // The permit goes back before the lock's last handle may go.
  permit_.reset();
  lock_.reset();
}

// --- the part file ---

bool finished_video_at(const fs::path& final_path) {
  // Links are not followed; only a regular file with one hard link owned by the effective user
  // counts, and any failure to open or stat counts as not finished, so the video is fetched again.
  auto file = open_for_reading(final_path, Links::NoFollow);
  if (!file) return false;
  struct stat st {};
  return ::fstat(file->fd(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid();
}

std::expected<void, std::string> VideoPartFile::write(std::string_view bytes) {
  if (auto written = file_.write(bytes); !written) return std::unexpected(written.error().system_text());
  return {};
}

std::expected<void, std::string> VideoPartFile::sync() {
  if (auto synced = file_.sync(); !synced) return std::unexpected(synced.error().system_text());
  return {};
}

// Renamed over the final name, replacing what is there; on failure the part file is discarded so
// no temporary is left behind.
std::expected<void, FileFailure> VideoPartFile::publish(const VideoDownloadTarget& target) {
  auto published = file_.publish(target.final_path().filename().native(), Publish::Replace);
  if (!published) file_.discard();
  return published;
}

std::expected<VideoPartFile, std::string> create_video_part_file(VideoDownloadTarget& target) {
  const fs::path& final_path = target.final_path();
  // The part file lives in the target's own folder and is named from its stem, so publishing is a
  // rename inside one folder.
  auto file = TempFile::create(final_path.parent_path(), final_path.stem().native(), kVideoPartNames);
  if (!file) return std::unexpected(text(kVideoPartCreateFailedPrefix, file.error().system_text()));
  return VideoPartFile(std::move(*file));
}

// --- reservation ---

std::expected<VideoDownloadTarget, std::string> save_downloaded_video(VideoDownloadLocks& locks,
                                                                    std::string_view save_folder,
                                                                    std::string_view task_id) {
  const fs::path folder{std::string(save_folder)};
  std::error_code error;
  const fs::path canonical = folder.empty() ? fs::path() : fs::canonical(folder, error);
  // An empty folder or one that cannot be resolved is reported as missing; one that resolves to
  // something else as not a directory.
  if (folder.empty() || error) return std::unexpected(std::string(kVideoFolderMissing));
  if (!fs::is_directory(canonical, error)) return std::unexpected(std::string(kVideoFolderNotDirectory));
  const std::string file_id = video_file_id(task_id);
  if (file_id.empty()) return std::unexpected(std::string(kVideoTaskIdInvalid));
  const std::string final_name = file_id + ".mp4";

  // The key uses the canonical folder, so two spellings of one folder share a lock, while the
  // target path keeps the folder as given.
  auto lock = locks.lock_for(video_lock_key(canonical, final_name));
  if (!lock) return std::unexpected(std::move(lock.error()));
  AmbientTask task;
  // Waits for the permit; stopping the ambient task ends the wait as a cancelled download.
  auto permit = (*lock)->acquire(task.context());
  if (!permit) return std::unexpected(std::string(kVideoDownloadCancelled));

  return VideoDownloadTarget(folder / final_name, std::move(*lock), std::move(*permit));
}

// --- streaming ---

StallWatch::StallWatch(const Clock& clock, std::chrono::nanoseconds limit)
    : clock_(clock), limit_(limit), last_(clock.monotonic_now().time_since_epoch().count()) {}

void StallWatch::restart() { last_.store(clock_.monotonic_now().time_since_epoch().count()); }

// Once the time since the last restart reaches the limit the flag latches and stays set even after
// a restart; with a 60 s limit and the last restart at 10 s, a check at 70 s fires.
bool StallWatch::expired() {
  const MonoTime last{MonoTime::duration(last_.load())};
  if (clock_.monotonic_now() - last >= limit_) fired_.store(true);
  return fired_.load();
}

bool went_quiet(const StallWatch& stall, const HttpError& error) {
  return stall.fired() || error.kind == HttpErrorKind::Stalled;
}

std::expected<std::string, std::string> stream_video_into_target(VideoDownloadTarget& target,
                                                                 const VideoDownloadLimits& limits,
                                                                 const HttpHeaders& headers, StallWatch& stall,
                                                                 const VideoChunkReader& read) {
  // A declared size above the limit or a declared HTML page is refused before any part file is
  // created.
  if (const auto length = declared_length(headers); length && *length > limits.max_bytes) {
    return std::unexpected(std::string(kVideoTooLarge));
  }
  if (declared_html(headers)) return std::unexpected(std::string(kVideoNotVideo));
  auto file = create_video_part_file(target);
  if (!file) return std::unexpected(std::move(file.error()));

  std::uint64_t total = 0;
  std::string head;
  std::string buffer;
  for (;;) {
    // Restarted before each read, so the stall limit applies to the wait for each chunk, not to
    // the whole transfer.
    stall.restart();
    auto got = read(buffer);
    if (!got) return std::unexpected(std::move(got.error()));
    // A false result marks the end of the body.
    if (!*got) break;
    const std::uint64_t size = buffer.size();
    // Saturating addition: the total sticks at the largest value instead of wrapping round below
    // the limit.
    total = size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                      : total + size;
    // Exactly max_bytes still passes; with the 1 GiB default, 1 GiB plus one byte fails.
    if (total > limits.max_bytes) {
      // The piece that crosses the limit is never written.
      file->discard();
      return std::unexpected(std::string(kVideoTooLarge));
    }
    if (head.size() < kSniffBytes) head.append(buffer, 0, kSniffBytes - head.size());
    if (auto written = file->write(buffer); !written) {
      return std::unexpected(text(kVideoWriteFailedPrefix, written.error()));
    }
  }
  // Flushed before the checks and the rename, so a published file is already on disk.
  if (auto synced = file->sync(); !synced) {
    return std::unexpected(text(kVideoCommitFailedPrefix, synced.error()));
  }
  if (total == 0) {
    file->discard();
    return std::unexpected(std::string(kVideoEmpty));
  }
  // Catches a page the headers did not call HTML.
  if (looks_like_html(head)) {
    file->discard();
    return std::unexpected(std::string(kVideoNotVideo));
  }
  // Once renamed, the video is saved: a folder that cannot be flushed afterwards is only reported.
  if (auto published = file->publish(target); !published) {
    // A failed rename is a save failure; a failure after it, such as flushing the folder, is a
    // commit failure.
    const std::string_view head_text =
        published.error().op == FileOp::Publish ? kVideoSaveFailedPrefix : kVideoCommitFailedPrefix;
    return std::unexpected(text(head_text, published.error().system_text()));
  }
  return path_text(target.final_path());
}

std::expected<std::string, std::string> fetch_video_into_target(const VideoContext& context,
                                                                VideoDownloadTarget& target, const Url& address) {
  const VideoDownloadLimits& limits = context.limits.download;
  AmbientTask task;
  TaskContext& ctx = task.context();
  StallWatch stall(context.clock, limits.stall);
  // Reading stops on the user's cancel or when the stall watch fires.
  const CancelCheck cancel = [&ctx, &stall] { return ctx.stop_requested() || stall.expired(); };

  HttpOptions options = context.http;
  options.connect_timeout = limits.connect;
  options.deadline.reset();  // a slow but steady transfer of a large video is never cut off
  // No header wait and no body cap: size is enforced by the chunk loop and silence by the stall
  // watch.
  options.headers_timeout.reset();
  options.max_body_bytes.reset();
  options.redirects.follow = true;
  // Redirects are followed only to http or https addresses.
  options.redirects.check = [](const std::string&, const std::string& to) {
    auto next = Url::parse(to);
    return next && (next->scheme() == "http" || next->scheme() == "https");
  };

  // Restarted just before opening, so connecting and waiting for headers also count against the
  // stall limit.
  stall.restart();
  auto opened = HttpClient{}.open(HttpRequest{"GET", address.href(), {}, NoBody{}}, options, cancel);
  if (!opened) {
    return std::unexpected(text(kVideoDownloadFailedPrefix, went_quiet(stall, opened.error())
                                                                 ? std::string(kVideoStalled)
                                                                 : opened.error().message));
  }
  const int status = opened->status();
  // Any status outside 200–299 is refused with its status text, without reading the body.
  if (status < 200 || status > 299) {
    return std::unexpected(text(kVideoDownloadHttpPrefix, http_status_text(static_cast<std::uint16_t>(status))));
  }
  HttpStream& stream = *opened;
  return stream_video_into_target(target, limits, stream.headers(), stall,
                                  [&](std::string& buffer) -> std::expected<bool, std::string> {
                                    auto got = stream.read_chunk_into(buffer, cancel);
                                    if (!got) {
                                      return std::unexpected(text(kVideoReceiveFailedPrefix,
                                                                  went_quiet(stall, got.error())
                                                                      ? std::string(kVideoStalled)
                                                                      : got.error().message));
                                    }
                                    return *got;
                                  });
}

std::expected<std::string, std::string> download_generated_video(const VideoContext& context,
                                                                 std::string_view address,
                                                                 std::string_view task_id,
                                                                 std::string_view save_folder) {
  auto url = Url::parse(address);
  if (!url) return std::unexpected(text(kVideoAddressInvalidPrefix, url.error()));
  // Only http and https addresses are fetched.
  if (url->scheme() != "http" && url->scheme() != "https") return std::unexpected(std::string(kVideoAddressScheme));
  // The context's own lock map when it brings one, otherwise the process-wide registry.
  VideoDownloadLocks& locks = context.download_locks ? *context.download_locks : video_download_locks();
  auto target = save_downloaded_video(locks, save_folder, task_id);
  if (!target) return std::unexpected(std::move(target.error()));
  // The file itself, not a link: a planted link is no finished video and is replaced by the download.
  if (finished_video_at(target->final_path())) return path_text(target->final_path());
  return fetch_video_into_target(context, *target, *url);
}

}  // namespace calvisk
