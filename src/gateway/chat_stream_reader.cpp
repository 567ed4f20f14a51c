/*
 * Turns a reply body saved in a file into one JSON value. read_chat_event_stream opens the file,
 * sniffs its first bytes and the content-type header, and rewinds. It then hands the descriptor
 * either to the event-stream path, where BufferedBytes feeds fold_stream line by line, or to the
 * document path, which uses the large-document reader and, when parsing fails, reads the file
 * afresh to show a preview. Both paths turn a failure of the body into a status-coded error text
 * naming the redacted endpoint, the status and the header summary. json_has_image_payload is used
 * by the stream fold and by outside callers to recognise image output.
 */
#include "gateway/chat_stream_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/json_large.hpp"
#include "core/unicode.hpp"
#include "gateway/gateway_text.hpp"
#include "gateway/generation_error_code.hpp"
#include "gateway/http_status_text.hpp"
#include "gateway/provider_reply_helpers.hpp"

namespace calvisk {
namespace {

using nlohmann::json;

constexpr std::string_view kOpenFailed = "打开图片响应临时文件失败: ";
constexpr std::string_view kRewindFailed = "重置图片响应读取位置失败: ";
constexpr std::string_view kPreviewFailed = "读取响应预览失败: ";
constexpr std::string_view kStreamFailedPrefix = "NewAPI SSE响应解析失败：endpoint=";
constexpr std::string_view kStreamReadFailed = "读取SSE响应失败: ";
constexpr std::string_view kStreamDataNotJson = "SSE数据不是有效JSON: ";
constexpr std::string_view kStreamNoEvents = "SSE响应中没有有效data事件";
constexpr std::string_view kLineNotUtf8 = "stream did not contain valid UTF-8";

constexpr std::string_view kEventStreamType = "text/event-stream";
constexpr std::string_view kDataField = "data:";
constexpr std::string_view kDoneMarker = "[DONE]";
// Stream lines are read through a buffer of this size; a longer line is assembled across several
// fills.
constexpr std::size_t kReadBufferBytes = 8 * 1024;
// Enough of the body's start to see a leading "data:" after some white space.
constexpr std::size_t kSniffBytes = 64;
// At most this many body bytes are read for a preview, and only after the document fails to parse.
constexpr std::size_t kPreviewBytes = 4096;

// json_has_image_payload matches these member names exactly and case-sensitively.
constexpr std::array<std::string_view, 9> kImageKeys{"base64",    "images",      "b64_json",
                                                     "imageUrl",  "image_url",   "inlineData",
                                                     "imageBase64", "inline_data", "image_base64"};

std::string os_error(int error) { return std::strerror(error); }

// Closes the descriptor on every way out.
class FileDescriptor {
 public:
  // Takes ownership of the descriptor; a negative value is held but never closed.
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::expected<int, int> open_for_reading(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor from being inherited by a program started through exec.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // errno is captured at once, before any later call can overwrite it.
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

// One read(2), retried only when interrupted; -1 with errno on failure.
ssize_t read_once(int fd, char* into, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, into, size);
    // A short read is returned as it is, so callers may get fewer bytes than they asked for.
    if (n >= 0 || errno != EINTR) return n;
  }
}

// The file's bytes through one 8 KiB buffer.
class BufferedBytes {
 public:
  explicit BufferedBytes(int fd) : fd_(fd) {}

  // The next byte, or -1 at the end or on a read error (error() tells which).
  int next() {
    if (pos_ == len_ && !fill()) return -1;
    return static_cast<unsigned char>(buffer_[pos_++]);
  }

  // The next line without its "\n" (and without a "\r" before it). False at the end of the file or on
  // a read error; a last line without "\n" still counts.
  bool next_line(std::string& line) {
    line.clear();
    // any records whether this call saw at least one byte, which tells an empty last line apart
    // from the end of the file.
    bool any = false;
    for (;;) {
      if (pos_ == len_ && !fill()) break;
      any = true;
      const char* start = buffer_.data() + pos_;
      // memchr searches only the bytes not yet consumed; when it finds no newline, the whole rest
      // is appended and the buffer is refilled.
      const void* newline = std::memchr(start, '\n', len_ - pos_);
      if (newline != nullptr) {
        const std::size_t take = static_cast<const char*>(newline) - start;
        line.append(start, take);
        // The newline itself is consumed but not kept in the line.
        pos_ += take + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      line.append(start, len_ - pos_);
      pos_ = len_;
    }
    // A read error drops the partial line, while reaching the end with bytes pending returns them
    // as the last line.
    if (error_ != 0 || !any) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
  }

  int error() const { return error_; }

 private:
  bool fill() {
    // error_ is sticky: after one failed read, every later fill fails without reading again.
    if (error_ != 0) return false;
    const ssize_t n = read_once(fd_, buffer_.data(), buffer_.size());
    if (n < 0) error_ = errno;
    // n == 0 is the end of the file and leaves error_ at 0, which is how callers tell the end
    // apart from a failure.
    if (n <= 0) return false;
    pos_ = 0;
    len_ = static_cast<std::size_t>(n);
    return true;
  }

  int fd_;
  std::array<char, kReadBufferBytes> buffer_{};
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  int error_ = 0;
};

// The whole document, through the reader for large documents: the file is a reply body that only this
// process writes, so it is mapped rather than read.
std::expected<json, std::string> parse_document(int fd) {
  auto parsed = json_read_file(fd, JsonFileOptions{.private_file = true});
  // Only the error's text is kept; read_document adds the context around it.
  if (!parsed) return std::unexpected(std::move(parsed.error().text));
  return std::move(*parsed);
}

GenerationErrorCode class_for_status(std::uint16_t status) {
  // A 2xx reply whose body cannot be read is a receive failure, and any other status is fatal: 200
  // gives ResultReceiveFailed and 502 gives Fatal.
  return status >= 200 && status <= 299 ? GenerationErrorCode::ResultReceiveFailed : GenerationErrorCode::Fatal;
}

std::string describe_reply(std::string_view prefix, std::string_view endpoint, std::uint16_t status,
                           const json& header_summary) {
  std::string text(prefix);
  // The endpoint is passed through redact_address_key before it is quoted.
  text += redact_address_key(endpoint);
  text += " status=";
  text += http_status_text(status);
  text += " headers=";
  text += compact_json_text(header_summary);
  return text;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only A-Z change, so a content type such as "Text/Event-Stream" matches the lower-case
    // constant.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim_leading_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t n = gateway_text::white_space_length_at(text, pos);
    // The loop stops at the first position where gateway_text::white_space_length_at finds no
    // white space.
    if (n == 0) break;
    pos += n;
  }
  return text.substr(pos);
}

std::expected<json, std::string> read_document(int fd, std::string_view endpoint, std::uint16_t status,
                                               const json& header_summary, const std::filesystem::path& path) {
  auto parsed = parse_document(fd);
  if (parsed) return std::move(*parsed);

  // The preview is read through a fresh descriptor, which starts at byte 0 wherever the failed
  // parse left the first one.
  auto reopened = open_for_reading(path);
  if (!reopened) return std::unexpected(std::string(kPreviewFailed) + os_error(reopened.error()));
  const FileDescriptor preview_fd(*reopened);
  std::string preview(kPreviewBytes, '\0');
  const ssize_t n = read_once(preview_fd.get(), preview.data(), preview.size());
  // A failed or empty read gives an empty preview instead of an error.
  preview.resize(n > 0 ? static_cast<std::size_t>(n) : 0);

  std::string detail = describe_reply(kReplyNotJsonPrefix, endpoint, status, header_summary);
  detail += " body_preview=";
  // Lossy decoding keeps the message printable when the body is not UTF-8, and the result is then
  // cut to kResponsePreviewChars.
  detail += truncate_response_text(gateway_text::decode_utf8_lossy(preview), kResponsePreviewChars);
  detail += " parse_error=";
  detail += parsed.error();
  return std::unexpected(coded_error_text(class_for_status(status), detail));
}

// Appends every "content" text of choices[*].delta and choices[*].message, in order.
void collect_content(const json& event, std::string& collected) {
  if (!event.is_object()) return;
  const auto choices = event.find("choices");
  if (choices == event.end() || !choices->is_array()) return;
  for (const json& choice : *choices) {
    if (!choice.is_object()) continue;
    // delta is checked before message, so when a choice has both, delta's text is appended first.
    for (const char* part : {"delta", "message"}) {
      const auto holder = choice.find(part);
      if (holder == choice.end() || !holder->is_object()) continue;
      const auto content = holder->find("content");
      if (content != holder->end() && content->is_string()) collected += content->get_ref<const std::string&>();
    }
  }
}

std::expected<json, std::string> fold_stream(BufferedBytes& bytes) {
  std::string collected;
  json images = json::array();
  json last_event;
  std::uint64_t events = 0;
  std::string line;
  while (bytes.next_line(line)) {
    // An invalid line fails the whole stream instead of being repaired.
    if (!is_valid_utf8(line)) return std::unexpected(std::string(kStreamReadFailed) + std::string(kLineNotUtf8));
    const std::string_view trimmed = trim_unicode_white_space(line);
    // Lines for other event fields, comments and blank lines are skipped; only data lines count.
    if (!trimmed.starts_with(kDataField)) continue;
    const std::string_view payload = trim_unicode_white_space(trimmed.substr(kDataField.size()));
    // An empty payload or the [DONE] marker is neither parsed nor counted as an event.
    if (payload.empty() || payload == kDoneMarker) continue;
    auto event = json_parse(payload);
    if (!event) return std::unexpected(std::string(kStreamDataNotJson) + event.error());
    collect_content(*event, collected);
    // The whole event is kept when any part of it carries an image, so images holds events, not
    // extracted images.
    if (json_has_image_payload(*event)) images.push_back(*event);
    last_event = std::move(*event);
    ++events;
  }
  // A read error is reported even when some events were already folded.
  if (bytes.error() != 0) return std::unexpected(std::string(kStreamReadFailed) + os_error(bytes.error()));
  if (events == 0) return std::unexpected(std::string(kStreamNoEvents));

  // Non-empty content that parses wins: the chunks "{\"a\":" and "1}" collect into {"a":1}.
  // Content that does not parse skips the other cases and lands in the combined object.
  const std::string_view text = trim_unicode_white_space(collected);
  if (!text.empty()) {
    if (auto value = json_parse(text)) return std::move(*value);
  } else if (images.size() == 1) {
    return std::move(images.front());
  } else if (images.empty()) {
    return last_event;
  }
  // streamText holds the collected text before trimming.
  return json{{"finalEvent", std::move(last_event)},
              {"streamEvents", std::move(images)},
              {"streamText", std::move(collected)}};
}

std::expected<json, std::string> read_stream(int fd, std::string_view endpoint, std::uint16_t status,
                                             const json& header_summary) {
  BufferedBytes bytes(fd);
  auto folded = fold_stream(bytes);
  if (folded) return folded;
  std::string detail = describe_reply(kStreamFailedPrefix, endpoint, status, header_summary);
  detail += " error=";
  detail += folded.error();
  return std::unexpected(coded_error_text(class_for_status(status), detail));
}

}  // namespace

bool json_has_image_payload(const json& value) {
  // An explicit stack replaces recursion, so depth costs heap rather than call stack; the first
  // match returns at once.
  std::vector<const json*> pending{&value};
  while (!pending.empty()) {
    const json& item = *pending.back();
    pending.pop_back();
    if (item.is_object()) {
      for (const auto& [name, member] : item.items()) {
        for (const std::string_view image_key : kImageKeys) {
          // A name is checked before its member is queued, so a matching name answers true without
          // its value being looked at.
          if (name == image_key) return true;
        }
        pending.push_back(&member);
      }
    } else if (item.is_array()) {
      for (const json& element : item) pending.push_back(&element);
    } else if (item.is_string()) {
      const std::string& text = item.get_ref<const std::string&>();
      if (text.find("data:image/") != std::string::npos || text.starts_with("http://") ||
          text.starts_with("https://")) {
        return true;
      }
    }
  }
  return false;
}

std::expected<json, std::string> read_chat_event_stream(std::string_view endpoint, std::uint16_t status,
                                                        const json& header_summary,
                                                        const std::filesystem::path& body_file) {
  auto opened = open_for_reading(body_file);
  if (!opened) return std::unexpected(std::string(kOpenFailed) + os_error(opened.error()));
  const FileDescriptor fd(*opened);

  std::string content_type;
  // A missing or non-string header, or a summary that is not an object, leaves content_type empty,
  // so only the sniffed bytes can mark a stream.
  if (const auto found = header_summary.find("content-type");
      header_summary.is_object() && found != header_summary.end() && found->is_string()) {
    content_type = lower_ascii(found->get_ref<const std::string&>());
  }

  std::array<char, kSniffBytes> first{};
  // A failed sniff read leaves head empty, and the body is then treated as a document unless the
  // header marks a stream.
  const ssize_t sniffed = read_once(fd.get(), first.data(), first.size());
  const std::string head = gateway_text::decode_utf8_lossy(
      std::string_view(first.data(), sniffed > 0 ? static_cast<std::size_t>(sniffed) : 0));
  // The sniff moved the file position, so it is put back to byte 0 before either reader takes the
  // descriptor.
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return std::unexpected(std::string(kRewindFailed) + os_error(errno));

  // Either sign is enough. The header is matched anywhere in the lowered content type, so
  // parameters such as charset do not matter. A body that starts with "data:" after white space is
  // read as a stream under any content type.
  const bool is_stream = content_type.find(kEventStreamType) != std::string::npos ||
                         trim_leading_white_space(head).starts_with(kDataField);
  if (is_stream) return read_stream(fd.get(), endpoint, status, header_summary);
  return read_document(fd.get(), endpoint, status, header_summary, body_file);
}

}  // namespace calvisk
