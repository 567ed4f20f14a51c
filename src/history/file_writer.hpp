#pragma once
// The writer of generated images, pending records and reference copies: the target's folder is made,
// the bytes go into a temporary file of their own beside it (".<stem>.<attempt>.calvisk-tmp-<random>.part",
// through the file layer: created exclusively and locked, flushed, renamed, the folder flushed). Once the
// rename has happened the file is saved. Abandoned temporaries in the folder go too. A failed attempt is tried
// again after 1 s, and once more after 3 s; the message of the last attempt is the result. Inside a task a
// cancel cuts the pauses short.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/text.hpp"

namespace calvisk {

inline constexpr std::string_view kSavePathWithoutParent = "保存路径缺少父目录";
inline constexpr std::string_view kCreateImageFolderFailed = "创建图片目录失败 ";
inline constexpr std::string_view kCreateImageTempFailed = "创建图片临时文件失败 ";
inline constexpr std::string_view kWriteImageTempFailed = "写入图片临时文件失败 ";
inline constexpr std::string_view kCommitImageTempFailed = "提交图片临时文件失败 ";

inline constexpr int kWriteAttempts = 3;

struct WriteRetryPauses {
  std::chrono::milliseconds after_first{1000};
  std::chrono::milliseconds after_second{3000};
};

WriteRetryPauses write_retry_pauses();
// Process-wide; tests shorten the pauses.
void set_write_retry_pauses(WriteRetryPauses pauses);

// The head texts of the writer's messages, one per step: images by default; other records name
// themselves.
struct FileWriterTexts {
  std::string_view folder_failed = kCreateImageFolderFailed;
  std::string_view create_failed = kCreateImageTempFailed;
  std::string_view write_failed = kWriteImageTempFailed;
  std::string_view commit_failed = kCommitImageTempFailed;
};

// Writes the bytes as the target's new content, replacing an older version.
std::expected<void, std::string> write_file_with_parents(const std::filesystem::path& target, ByteView bytes,
                                                         const FileWriterTexts& texts = {});

class Folder;
// The same into a folder already open, under `name`: nothing on the way is looked up again.
std::expected<void, std::string> write_file_in(const Folder& folder, const std::string& name, ByteView bytes,
                                               const FileWriterTexts& texts = {});

struct NewFileFailure {
  std::string text;
  bool name_taken = false;  // something already has the target's name; it was left alone
  std::string cause;        // the system's text alone
};

// As write_file_with_parents for a name the client chooses itself: the file is published only if the name
// is free, and an existing file is never replaced (name_taken, at once, without further attempts).
std::expected<void, NewFileFailure> write_new_file_with_parents(const std::filesystem::path& target, ByteView bytes,
                                                                int attempts = kWriteAttempts);
// The same into a folder already open, under `name`.
std::expected<void, NewFileFailure> write_new_file_in(const Folder& folder, const std::string& name, ByteView bytes,
                                                      int attempts = kWriteAttempts);

class ReadFile;
// As write_new_file_in with a copy of an open image file, streamed in pieces (TempFile::copy_from) so that
// it is never held whole: one above `limit` bytes, or one that cannot be read, fails as a read of it does
// ("读取图片失败 <path>: 文件过大" or the system's text); a stop of the task ends the copy.
std::expected<void, NewFileFailure> copy_new_file_in(const Folder& folder, const std::string& name,
                                                     const ReadFile& source, std::uint64_t limit);

}  // namespace calvisk
