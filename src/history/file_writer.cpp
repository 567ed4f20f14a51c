/*
 * Writes a file's content into a private temporary beside the target, then publishes it under the
 * target's name, and retries failed attempts after pauses. Each public writer builds a Content
 * callback (bytes in memory or a copy of an open file) and passes it to write_with_attempts. That
 * loop runs attempt (which makes the target's folder first) or attempt_in (for a folder already
 * open) once per try. An attempt creates the temporary, fills it, syncs it and publishes it with
 * Replace or NoReplace, turning any failed step into a message under that step's head text. The
 * two pause lengths are process-wide atomics read at each pause, so tests can change them while
 * writers run.
 */
#include "history/file_writer.hpp"

#include <atomic>
#include <functional>
#include <thread>

#include "core/file_queries.hpp"
#include "core/file_writing.hpp"
#include "core/folder.hpp"
#include "core/task_context.hpp"
#include "core/unicode.hpp"
#include "history/local_images.hpp"
#include "history/path_text.hpp"

namespace calvisk {

namespace {

// Millisecond counts of the two pauses, starting from WriteRetryPauses' defaults of 1000 and 3000.
// They are atomic because set_write_retry_pauses may store while a writer loads them.
std::atomic<std::int64_t> pause_after_first{WriteRetryPauses{}.after_first.count()};
std::atomic<std::int64_t> pause_after_second{WriteRetryPauses{}.after_second.count()};

// One attempt's failure: the full message, whether a NoReplace publish found the name taken, and
// the system's text alone.
struct AttemptFailure {
  std::string text;
  bool name_taken = false;
  std::string cause;
};

// The temporary's stem comes from the target's stem, so "photo.png" gives "photo". A target
// without a file name, with an empty stem or with a stem that is not valid UTF-8 gives "img".
std::string temp_stem(const std::filesystem::path& target) {
  const auto name = file_name_of(target);
  if (!name) return "img";
  std::string stem = name->stem().native();
  if (stem.empty() || !is_valid_utf8(stem)) return "img";
  return stem;
}

// What an attempt puts into its temporary: bytes held in memory, or a file copied in.
using Content = std::function<std::expected<void, FileFailure>(TempFile& temp)>;

Content bytes_content(ByteView bytes) {
  return [bytes](TempFile& temp) { return temp.write(bytes); };
}

std::expected<void, AttemptFailure> attempt_in(const Folder& folder, const std::filesystem::path& target,
                                               const Content& content, Publish mode, int number,
                                               const FileWriterTexts& texts);

std::expected<void, AttemptFailure> attempt(const std::filesystem::path& target, const Content& content,
                                            Publish mode, int number, const FileWriterTexts& texts) {
  const auto parent = parent_folder_of(target);
  const auto name = file_name_of(target);
  if (!parent || !name) {
    return std::unexpected(AttemptFailure{std::string(kSavePathWithoutParent), false, std::string(kSavePathWithoutParent)});
  }
  auto folder = Folder::make(*parent, kUserFolderMode);
  if (!folder) {
    const std::string cause = folder.error().system_text();
    return std::unexpected(AttemptFailure{std::string(texts.folder_failed) + path_text(*parent) + ": " + cause,
                                          false, cause});
  }
  return attempt_in(*folder, target, content, mode, number, texts);
}

std::expected<void, AttemptFailure> attempt_in(const Folder& folder, const std::filesystem::path& target,
                                               const Content& content, Publish mode, int number,
                                               const FileWriterTexts& texts) {
  const auto name = file_name_of(target);
  if (!name) {
    return std::unexpected(AttemptFailure{std::string(kSavePathWithoutParent), false, std::string(kSavePathWithoutParent)});
  }
  const std::string stem = temp_stem(target);
  // The attempt number is part of the prefix, e.g. ".photo.2" on the second try, so the
  // temporaries of different attempts are told apart.
  auto temp = TempFile::create_in(folder, "." + stem + "." + std::to_string(number), kHiddenPartNames);
  if (!temp) {
    const std::string cause = temp.error().system_text();
    return std::unexpected(
        AttemptFailure{std::string(texts.create_failed) + path_text(temp.error().path) + ": " + cause, false, cause});
  }
  // Kept as a copy so the messages below can still name the temporary after a failed publish.
  const std::filesystem::path temp_path = temp->path();
  auto written = content(*temp);
  // Sync runs only when the content went in; a failure from either step falls through to the
  // checks below.
  if (written) written = temp->sync();
  // A copy whose source could not be read says so, as a read of that image would.
  if (!written && written.error().op == FileOp::Read) {
    return std::unexpected(AttemptFailure{image_read_failed_text(written.error().path, written.error()), false,
                                          image_read_cause(written.error())});
  }
  if (!written) {
    const std::string cause = written.error().system_text();
    return std::unexpected(
        AttemptFailure{std::string(texts.write_failed) + path_text(temp_path) + ": " + cause, false, cause});
  }
  if (auto published = temp->publish(name->native(), mode); !published) {
    // name_taken is set only when an exclusive publish is refused with EEXIST. write_with_attempts
    // then stops at once, because a later attempt would meet the same name.
    const bool taken = mode == Publish::NoReplace && published.error().op == FileOp::Publish &&
                       published.error().error_number == EEXIST;
    const std::string cause = published.error().system_text();
    // A failure in a later step, such as the folder flush, gets the write head. Only a failed
    // Publish step adds " -> target" to the message.
    const std::string head = published.error().op == FileOp::Publish ? std::string(texts.commit_failed)
                                                                      : std::string(texts.write_failed);
    std::string text = head + path_text(temp_path);
    if (published.error().op == FileOp::Publish) text += " -> " + path_text(target);
    return std::unexpected(AttemptFailure{text + ": " + cause, taken, cause});
  }
  return {};
}

// False when the task was stopped during the pause.
bool pause_before(int next_attempt) {
  // The pause is chosen by the attempt about to run: the first pause before attempt 2, the second
  // before any later attempt. Inside a task, a cancel ends the sleep early and false is returned;
  // outside a task the full length is slept.
  const WriteRetryPauses pauses = write_retry_pauses();
  const auto duration = next_attempt == 2 ? pauses.after_first : pauses.after_second;
  if (TaskContext* ctx = TaskContext::current()) return sleep_for(*ctx, duration) == WaitResult::Done;
  std::this_thread::sleep_for(duration);
  return true;
}

std::expected<void, AttemptFailure> write_with_attempts(const Folder* folder, const std::filesystem::path& target,
                                                        const Content& content, Publish mode, int attempts,
                                                        const FileWriterTexts& texts) {
  // With 3 attempts: attempt 1 fails, 1000 ms pause, attempt 2 fails, 3000 ms pause, attempt 3
  // fails and its failure is returned because number reached attempts. Success, a taken name, or a
  // pause cut short by a stop returns the current result at once. A null folder means each attempt
  // makes the target's folder again.
  for (int number = 1;; ++number) {
    auto result = folder ? attempt_in(*folder, target, content, mode, number, texts)
                         : attempt(target, content, mode, number, texts);
    if (result || result.error().name_taken || number >= attempts || !pause_before(number + 1)) return result;
  }
}

}  // namespace

WriteRetryPauses write_retry_pauses() {
  return {std::chrono::milliseconds(pause_after_first.load()), std::chrono::milliseconds(pause_after_second.load())};
}

void set_write_retry_pauses(WriteRetryPauses pauses) {
  pause_after_first.store(pauses.after_first.count());
  pause_after_second.store(pauses.after_second.count());
}

std::expected<void, std::string> write_file_with_parents(const std::filesystem::path& target, ByteView bytes,
                                                         const FileWriterTexts& texts) {
  // Replace mode with the default three attempts; only the message of the last failure is kept.
  auto result = write_with_attempts(nullptr, target, bytes_content(bytes), Publish::Replace, kWriteAttempts, texts);
  if (!result) return std::unexpected(std::move(result.error().text));
  return {};
}

std::expected<void, std::string> write_file_in(const Folder& folder, const std::string& name, ByteView bytes,
                                               const FileWriterTexts& texts) {
  auto result =
      write_with_attempts(&folder, folder.path() / name, bytes_content(bytes), Publish::Replace, kWriteAttempts, texts);
  if (!result) return std::unexpected(std::move(result.error().text));
  return {};
}

namespace {

// Carries all three fields of the last attempt's failure over, so callers can tell a taken name
// apart from other failures.
std::expected<void, NewFileFailure> new_file_result(std::expected<void, AttemptFailure> result) {
  if (!result) {
    return std::unexpected(
        NewFileFailure{std::move(result.error().text), result.error().name_taken, std::move(result.error().cause)});
  }
  return {};
}

}  // namespace

std::expected<void, NewFileFailure> write_new_file_with_parents(const std::filesystem::path& target, ByteView bytes,
                                                                int attempts) {
  // Default texts, so these writers report with the image heads.
  return new_file_result(
      write_with_attempts(nullptr, target, bytes_content(bytes), Publish::NoReplace, attempts, FileWriterTexts{}));
}

std::expected<void, NewFileFailure> write_new_file_in(const Folder& folder, const std::string& name, ByteView bytes,
                                                      int attempts) {
  return new_file_result(write_with_attempts(&folder, folder.path() / name, bytes_content(bytes), Publish::NoReplace,
                                             attempts, FileWriterTexts{}));
}

std::expected<void, NewFileFailure> copy_new_file_in(const Folder& folder, const std::string& name,
                                                     const ReadFile& source, std::uint64_t limit) {
  // Outside a task the copy gets a default-constructed CancelCheck. The lambda holds source, limit
  // and stop by reference, which is valid because write_with_attempts finishes every attempt
  // before returning. Each attempt calls copy_from again into its own temporary.
  TaskContext* task = TaskContext::current();
  const CancelCheck stop = task ? task->cancel_check() : CancelCheck();
  const Content copy = [&](TempFile& temp) { return temp.copy_from(source, limit, stop); };
  return new_file_result(
      write_with_attempts(&folder, folder.path() / name, copy, Publish::NoReplace, kWriteAttempts, FileWriterTexts{}));
}

}  // namespace calvisk
