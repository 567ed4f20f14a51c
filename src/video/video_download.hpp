#pragma once
// Finished videos into the project folder: "<file id>.mp4" beside the page's save folder, fetched at most
// once per target file. A target is reserved first (folder checked, names made, the target's own lock
// taken, waiting as long as another download of it runs); the body then streams into
// "<file id>.calvisk-tmp-<random>.mp4.part" (through the file layer: created exclusively and locked,
// flushed, renamed into place, the folder flushed; abandoned temporaries in the folder go first). A final
// file already there is answered as it is, without a request, only when it is a regular file of this user
// with one link; a link, a hard link or anything else under its name is replaced.
//
// Limits: 1 GiB declared or streamed (exactly 1 GiB passes), the connect timeout, and a stall limit
// counted on the context's clock: a host that sends nothing for that long (before the headers or
// mid-body) fails the attempt, so it cannot hold the target's lock or its thread for ever. The quiet
// time of the context's transfer settings (the HTTP client's minute for a transfer that, like this one,
// has no deadline) stands behind it on the steady clock, with the same text. A body that is an HTML
// page is not saved as a video.
//
// Every way out of a download (an error, a stop of the task, the session ending) removes the part file
// it created and releases the target's lock.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/file_writing.hpp"
#include "core/guarded.hpp"
#include "core/runtime.hpp"
#include "net/url.hpp"
#include "session/session_clock.hpp"
#include "video/video_context.hpp"

namespace calvisk {

inline constexpr std::string_view kVideoAddressInvalidPrefix = "生成视频地址无效: ";
inline constexpr std::string_view kVideoAddressScheme = "生成视频地址只允许 HTTP 或 HTTPS";
inline constexpr std::string_view kVideoFolderMissing = "视频保存目录不存在，请重新选择";
inline constexpr std::string_view kVideoFolderNotDirectory = "视频保存路径不是目录";
inline constexpr std::string_view kVideoTaskIdInvalid = "视频任务 ID 无效";
inline constexpr std::string_view kVideoLocksBroken = "视频下载锁不可用";
inline constexpr std::string_view kVideoDownloadCancelled = "视频下载已取消";
inline constexpr std::string_view kVideoDownloadFailedPrefix = "生成视频下载失败: ";
inline constexpr std::string_view kVideoDownloadHttpPrefix = "生成视频下载失败: HTTP ";
inline constexpr std::string_view kVideoTooLarge = "生成视频超过 1GB 安全限制";
inline constexpr std::string_view kVideoPartCreateFailedPrefix = "创建视频临时文件失败: ";
inline constexpr std::string_view kVideoReceiveFailedPrefix = "接收生成视频失败: ";
inline constexpr std::string_view kVideoWriteFailedPrefix = "写入生成视频失败: ";
inline constexpr std::string_view kVideoCommitFailedPrefix = "提交生成视频文件失败: ";
inline constexpr std::string_view kVideoEmpty = "生成视频下载结果为空";
inline constexpr std::string_view kVideoSaveFailedPrefix = "保存生成视频失败: ";
// The cause quoted after a receive prefix when the host went quiet for the stall limit.
inline constexpr std::string_view kVideoStalled = "视频传输停滞，长时间没有收到数据";
// A 2xx body that is a web page (an error or login page) rather than a video.
inline constexpr std::string_view kVideoNotVideo = "生成视频下载结果不是视频文件";

inline constexpr std::size_t kVideoFileIdLimit = 96;

// The name of a task's video file without ".mp4": the id's ASCII letters, digits, "-" and "_" (at most
// 96). When cleaning changed the id, "." and 8 hex digits of the whole id's SHA-256 follow, so two ids
// that clean alike never share a file; an id that cleaning leaves alone keeps its plain name. Empty when
// nothing usable is left.
std::string video_file_id(std::string_view task_id);

// The lock key of a target: the canonical folder joined with the file name, as text, in full Unicode
// lower case (what is not valid UTF-8 reads as U+FFFD).
std::string video_lock_key(const std::filesystem::path& canonical_folder, std::string_view file_name);

// The process-wide map from lock keys to the targets' locks. It never keeps a lock alive by itself:
// the holders and waiters of a target's lock do, and dead entries are swept at every use.
class VideoDownloadLocks {
 public:
  // The live lock of `key`, or a new one; kVideoLocksBroken when the map was left broken.
  std::expected<std::shared_ptr<CountingSemaphore>, std::string> lock_for(const std::string& key);
  std::size_t entries();  // live and dead, as the last sweep left them
  void break_for_test() { map_.break_for_test(); }

 private:
  Guarded<std::map<std::string, std::weak_ptr<CountingSemaphore>>> map_;
};

VideoDownloadLocks& video_download_locks();

class VideoPartFile;

// One reserved save: the final path and the held lock of the target, which dropping it releases.
// The part file lives inside the reservation, so it is gone before the lock is.
class VideoDownloadTarget {
 public:
  VideoDownloadTarget(std::filesystem::path final_path, std::shared_ptr<CountingSemaphore> lock,
                      CountingSemaphore::Permit permit);
  VideoDownloadTarget(VideoDownloadTarget&& other) noexcept;
  VideoDownloadTarget& operator=(VideoDownloadTarget&&) = delete;
  VideoDownloadTarget(const VideoDownloadTarget&) = delete;
  ~VideoDownloadTarget();

  const std::filesystem::path& final_path() const { return final_path_; }

 private:
  std::filesystem::path final_path_;
  std::shared_ptr<CountingSemaphore> lock_;
  std::optional<CountingSemaphore::Permit> permit_;
};

// The part names of video downloads: "<file id>.calvisk-tmp-<random>.mp4.part".
inline constexpr std::string_view kVideoPartSuffix = ".mp4.part";
inline constexpr TempNames kVideoPartNames{kVideoPartSuffix};

// True when the target's final name holds a finished video: a regular file of this user with one link
// (opened without following a link, never blocking). A planted link or hard link is no finished video.
bool finished_video_at(const std::filesystem::path& final_path);

// The part file, open for writing; removed when dropped unless it was renamed into place.
class VideoPartFile {
 public:
  // Errors are the system's text.
  std::expected<void, std::string> write(std::string_view bytes);
  // Flushes the data to the disk.
  std::expected<void, std::string> sync();
  // Renames it to the target's final name and flushes the folder; on failure it is removed.
  std::expected<void, FileFailure> publish(const VideoDownloadTarget& target);
  void discard() noexcept { file_.discard(); }
  const std::filesystem::path& path() const noexcept { return file_.path(); }

 private:
  friend std::expected<VideoPartFile, std::string> create_video_part_file(VideoDownloadTarget& target);
  explicit VideoPartFile(TempFile file) : file_(std::move(file)) {}
  TempFile file_;
};

// Creates the target's part file exclusively (never over an existing file, never through a link).
std::expected<VideoPartFile, std::string> create_video_part_file(VideoDownloadTarget& target);

// Checks the folder and the id and waits (without limit, but stoppable) for the target's lock.
std::expected<VideoDownloadTarget, std::string> save_downloaded_video(VideoDownloadLocks& locks,
                                                                    std::string_view save_folder,
                                                                    std::string_view task_id);

// Notes when the host last sent something, on the context's clock; expired() once the stall limit has
// passed since the last restart(). As a stop check of the task it may be asked from any of its threads.
class StallWatch {
 public:
  StallWatch(const Clock& clock, std::chrono::nanoseconds limit);
  void restart();
  bool expired();
  bool fired() const { return fired_.load(); }

 private:
  const Clock& clock_;
  std::chrono::nanoseconds limit_;
  std::atomic<MonoTime::rep> last_;
  std::atomic<bool> fired_{false};
};

// Whether a failed transfer ended because the host went quiet: the watch fired, or the transfer's own
// stall limit did.
bool went_quiet(const StallWatch& stall, const HttpError& error);

// Reads the next piece into the buffer: true with a piece, false at the end, or the error text as the
// caller words it.
using VideoChunkReader = std::function<std::expected<bool, std::string>(std::string& buffer)>;

// Streams a 2xx body into the target: the declared length and type checked before anything is created,
// then the part file, the size limit, the flush, the HTML check and the rename. Gives the final path as
// text. The stall watch is restarted before each read.
std::expected<std::string, std::string> stream_video_into_target(VideoDownloadTarget& target,
                                                                 const VideoDownloadLimits& limits,
                                                                 const HttpHeaders& headers, StallWatch& stall,
                                                                 const VideoChunkReader& read);

// The plain GET of `address` into a prepared target: no credentials, redirects followed (http and https
// only), the texts of download_generated_video.
std::expected<std::string, std::string> fetch_video_into_target(const VideoContext& context,
                                                                VideoDownloadTarget& target, const Url& address);

// Address check, reservation, the existing final file, then the fetch.
std::expected<std::string, std::string> download_generated_video(const VideoContext& context,
                                                                 std::string_view address,
                                                                 std::string_view task_id,
                                                                 std::string_view save_folder);

}  // namespace calvisk
