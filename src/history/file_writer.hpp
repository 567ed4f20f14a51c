#pragma once
// The writer of generated images, pending records and reference copies: the target's folder is made,
// the bytes go into a temporary file of their own beside it ("<stem>.<attempt>.<pid>-<n>.part", created
// exclusively), are flushed to the device and reach the target in one rename, after which the folder is
// flushed too. A failed attempt is tried again after 1 s, and once more after 3 s; the message of the last
// attempt is the result. Inside a task a cancel cuts the pauses short.
#include <chrono>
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

// Writes the bytes as the target's new content, replacing an older version.
std::expected<void, std::string> write_file_with_parents(const std::filesystem::path& target, ByteView bytes);

struct NewFileFailure {
  std::string text;
  bool name_taken = false;  // something already has the target's name; it was left alone
  std::string cause;        // the system's text alone
};

// As write_file_with_parents for a name the client chooses itself: the file is published only if the name
// is free, and an existing file is never replaced (name_taken, at once, without further attempts).
std::expected<void, NewFileFailure> write_new_file_with_parents(const std::filesystem::path& target, ByteView bytes,
                                                                int attempts = kWriteAttempts);

}  // namespace calvisk
