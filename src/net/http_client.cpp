// The transfer loop: one easy handle per hop in its own multi handle (or the multi handle of the options'
// connection pool, whose connection cache it is), driven by curl_multi_poll in
// slices of at most 100 ms so that the cancel check and our own timers are seen promptly. The loop only
// runs while a caller waits (for headers in `open`, for body in `read_chunk`); between reads the
// received body sits in a bounded queue of pieces and curl is paused once it is full.
#include "net/http_client.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "net/pieces_reader.hpp"

namespace calvisk {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kCancelledText = "the transfer was cancelled";
constexpr const char* kDeadlineText = "the deadline passed";
constexpr const char* kHeadersTimeoutText = "no response headers in time";
constexpr const char* kStalledText = "the transfer stalled";
constexpr const char* kStartFailedText = "cannot start a transfer";
constexpr const char* kNoResponseText = "the connection ended without a response";
constexpr const char* kMovedFromText = "the response was handed on";
constexpr long kReceiveBuffer = 128 * 1024;
// Small network reads are gathered into pieces of up to this size; larger ones stay as they came, so
// that no byte is copied twice and no large block is reallocated on every read.
constexpr std::size_t kGatherBytes = 16 * 1024;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::unexpected<HttpError> fail(HttpErrorKind kind, std::string message) {
  return std::unexpected(HttpError{kind, std::move(message)});
}

std::string errno_text(int error) { return std::strerror(error); }

struct FileDescriptor {
  int fd = -1;
  FileDescriptor() = default;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

bool write_all(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t written = ::write(fd, data, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

// Room for a body of `length` bytes in one allocation. First touches of fresh memory cost more than the
// copy into it (much more on virtual machines), so a large buffer asks for huge pages: one fault per
// 2 MiB instead of per 4 KiB. Only a hint; the kernel may decline.
void reserve_body(std::string& body, std::uint64_t length) {
  body.reserve(static_cast<std::size_t>(length));
  constexpr std::uintptr_t kHugePage = 2u << 20;
  if (length < 2 * kHugePage) return;
  const auto start = reinterpret_cast<std::uintptr_t>(body.data());
  const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (start + length) & ~(kHugePage - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

struct Limits {
  std::optional<Clock::time_point> deadline_at;
  std::optional<milliseconds> headers_timeout;
  std::optional<milliseconds> stall_timeout;
  milliseconds poll_interval{100};
};

// The quiet limit of an exchange: the one its caller names, else the fallback for a transfer that has
// no limit of its own. A deadline is such a limit: the host may be silent for all of it.
std::optional<milliseconds> quiet_limit(const HttpOptions& options) {
  if (options.stall_timeout) return options.stall_timeout;
  if (options.deadline) return std::nullopt;
  return options.fallback_stall_timeout;
}

}  // namespace

// One hop: its curl handles and everything their callbacks read and write. All callbacks run on the
// thread that drives the transfer.
struct HttpStream::Transfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  bool added = false;
  curl_slist* header_list = nullptr;
  curl_mime* mime = nullptr;
  char error_text[CURL_ERROR_SIZE] = {};

  bool follow_redirects = false;
  bool is_head = false;
  std::uint64_t cap = std::numeric_limits<std::uint64_t>::max();
  std::size_t buffer_limit = 1u << 20;
  Limits limits;

  std::string url;
  Clock::time_point start{};
  Clock::time_point last_activity{};
  bool connected = false;
  bool headers_done = false;
  int status = 0;
  HttpHeaders headers;
  long protocol_version = 0;
  std::optional<std::string> redirect_location;  // set when this hop is a redirect we follow
  std::optional<HttpError> failure;              // why a callback stopped curl
  bool body_seen = false;                        // a failure after this belongs to the body reads

  std::string request_body;  // bytes, JSON and form bodies
  std::shared_ptr<const std::string> shared_body;  // a shared bytes body, kept alive while curl sends it
  int keep_alive_probes = 0;  // TCP_KEEPCNT for the connection's socket; 0 leaves the system's
  std::FILE* upload = nullptr;
  curl_off_t uploaded = 0;
  std::optional<PiecesReader> pieces_body;  // a pieces body, as curl pulls it

  // Set: the multi handle belongs to this pool, which this hop holds until it is closed (and keeps alive
  // while it lives, even if the options that named it are gone).
  HttpConnectionPool::Handles* pool = nullptr;
  std::shared_ptr<HttpConnectionPool> pool_owner;

  std::deque<std::string> pieces;  // received, not yet read
  std::vector<std::string> spare;  // buffers readers gave back, for the next pieces
  const PieceConsumer* direct = nullptr;  // set: pieces go straight there instead
  const CancelCheck* cancel = nullptr;    // the stop check of the read that drives curl, while it does
  std::size_t buffered = 0;        // bytes in `pieces`
  std::uint64_t bytes = 0;
  std::size_t peak_buffered = 0;
  int pauses = 0;
  bool paused = false;
  bool finished = false;  // curl is done with the transfer; `result` says how
  CURLcode result = CURLE_OK;
  bool ended = false;              // the end of the body was handed out
  std::optional<HttpError> error;  // what every read gives once a read has failed

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    close();
    if (upload) std::fclose(upload);
  }

  // Removing an unfinished transfer closes its connection. Without a pool FORBID_REUSE keeps nothing
  // cached; with one, a connection whose exchange ended cleanly stays in the pool's multi handle.
  void close();
};

struct HttpConnectionPool::Handles {
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;  // TLS sessions and resolved names, for the connections the server closes
  std::atomic<bool> busy{false};  // set while a hop uses `multi`
  std::mutex share_lock;

  Handles() {
    multi = curl_multi_init();
    share = curl_share_init();
    if (share) {
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data, curl_lock_access, void* user) {
        static_cast<Handles*>(user)->share_lock.lock();
      });
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data, void* user) {
        static_cast<Handles*>(user)->share_lock.unlock();
      });
      curl_share_setopt(share, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
  }
  ~Handles() {
    if (multi) curl_multi_cleanup(multi);
    if (share) curl_share_cleanup(share);
  }
};

void HttpStream::Transfer::close() {
  if (added) curl_multi_remove_handle(multi, easy);
  added = false;
  if (easy) curl_easy_cleanup(std::exchange(easy, nullptr));
  if (mime) curl_mime_free(std::exchange(mime, nullptr));
  if (header_list) curl_slist_free_all(std::exchange(header_list, nullptr));
  if (pool) {
    multi = nullptr;
    std::exchange(pool, nullptr)->busy.store(false);
  } else if (multi) {
    curl_multi_cleanup(std::exchange(multi, nullptr));
  }
}

namespace {

using Transfer = HttpStream::Transfer;

bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// At the end of a final (non-1xx) header block: decide whether to follow, and check the size.
bool finish_headers(Transfer& hop) {
  if (hop.follow_redirects && is_followed_redirect(hop.status)) {
    if (auto location = hop.headers.get("Location"); location && !location->empty()) {
      hop.redirect_location = std::string(*location);
      return false;  // the redirect's body is of no use; stop reading it
    }
  }
  if (!hop.is_head && hop.status != 204 && hop.status != 304) {
    if (auto length_text = hop.headers.get("Content-Length")) {
      std::uint64_t length = 0;
      auto text = trim(*length_text);
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
      if (ec == std::errc() && end == text.data() + text.size() && length > hop.cap) {
        hop.failure = HttpError{HttpErrorKind::TooLarge, "response of " + std::to_string(length) +
                                                             " bytes exceeds the limit of " +
                                                             std::to_string(hop.cap) + " bytes"};
        return false;
      }
    }
  }
  return true;
}

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto& hop = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  hop.last_activity = Clock::now();
  if (hop.headers_done) return length;  // trailers
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    hop.headers.clear();
    hop.status = 0;
    if (auto space = line.find(' '); space != std::string_view::npos) {
      auto code = line.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), hop.status);
    }
    return length;
  }
  if (line.empty()) {
    if (hop.status >= 100 && hop.status < 200) return length;  // interim reply; the real one follows
    hop.headers_done = true;
    return finish_headers(hop) ? length : 0;
  }
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    hop.headers.add(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return length;
}

// Why the transfer must stop now, if it must: the caller's stop check, then the deadline. A body that
// curl has fully received is no longer subject to the deadline, so a slow reader never loses it.
std::optional<HttpError> stop_reason(const Transfer& hop, const CancelCheck* cancel) {
  if (cancel && *cancel && (*cancel)()) return HttpError{HttpErrorKind::Cancelled, kCancelledText};
  if (hop.limits.deadline_at && !hop.finished && Clock::now() >= *hop.limits.deadline_at) {
    return HttpError{HttpErrorKind::DeadlineExceeded, kDeadlineText};
  }
  return std::nullopt;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& hop = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (length == 0) return 0;
  hop.body_seen = true;
  if (length > hop.cap - hop.bytes) {
    hop.failure = HttpError{HttpErrorKind::TooLarge,
                            "response exceeds the limit of " + std::to_string(hop.cap) + " bytes"};
    return 0;
  }
  if (hop.direct) {
    // Nothing queues in front of the consumer, so this is where a stop must be seen before it gets data.
    if (auto stop = stop_reason(hop, hop.cancel)) {
      hop.failure = std::move(*stop);
      return 0;
    }
    hop.last_activity = Clock::now();
    hop.bytes += length;
    if (auto stop = (*hop.direct)(std::string_view(data, length))) {
      hop.failure = std::move(*stop);
      return 0;
    }
    return length;
  }
  // Back-pressure: curl keeps this piece and offers it again once the reader has emptied the queue.
  if (hop.buffered > 0 && hop.buffered + length > hop.buffer_limit) {
    hop.paused = true;
    ++hop.pauses;
    return CURL_WRITEFUNC_PAUSE;
  }
  hop.last_activity = Clock::now();
  hop.bytes += length;
  if (!hop.pieces.empty() && hop.pieces.back().size() + length <= kGatherBytes) {
    hop.pieces.back().append(data, length);
  } else {
    // A buffer a reader gave back is memory already in use: no fresh pages to fault in.
    if (!hop.spare.empty()) {
      std::string piece = std::move(hop.spare.back());
      hop.spare.pop_back();
      piece.assign(data, length);
      hop.pieces.push_back(std::move(piece));
    } else {
      hop.pieces.emplace_back(data, length);
    }
  }
  hop.buffered += length;
  hop.peak_buffered = std::max(hop.peak_buffered, hop.buffered);
  return length;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
  auto& hop = *static_cast<Transfer*>(user);
  if (uploaded != hop.uploaded) {
    hop.uploaded = uploaded;
    hop.last_activity = Clock::now();
  }
  return 0;
}

int on_connected(void* user, char*, char*, int, int) {
  auto& hop = *static_cast<Transfer*>(user);
  hop.connected = true;
  hop.last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

int on_socket_options(void* user, curl_socket_t socket, curlsocktype purpose) {
  const auto& hop = *static_cast<const Transfer*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && hop.keep_alive_probes > 0) {
    const int probes = hop.keep_alive_probes;
    // A refusal leaves the system's count: the probes still go out, only later.
    (void)::setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  }
  return CURL_SOCKOPT_OK;
}

size_t on_upload_read(char* buffer, size_t size, size_t count, void* user) {
  auto& hop = *static_cast<Transfer*>(user);
  size_t got = std::fread(buffer, 1, size * count, hop.upload);
  if (got == 0 && std::ferror(hop.upload)) return CURL_READFUNC_ABORT;
  return got;
}

int on_upload_seek(void* user, curl_off_t offset, int origin) {
  auto& hop = *static_cast<Transfer*>(user);
  return ::fseeko(hop.upload, offset, origin) == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

size_t on_pieces_read(char* buffer, size_t size, size_t count, void* user) {
  return static_cast<Transfer*>(user)->pieces_body->read(std::span<char>(buffer, size * count));
}

// curl rewinds a body to send it again (a retried connection, an authentication round).
int on_pieces_seek(void* user, curl_off_t offset, int origin) {
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  return static_cast<Transfer*>(user)->pieces_body->seek(static_cast<std::uint64_t>(offset)) ? CURL_SEEKFUNC_OK
                                                                                              : CURL_SEEKFUNC_FAIL;
}

HttpErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return HttpErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:  // the only timer curl runs for us is the connect timeout
      return HttpErrorKind::ConnectTimeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return HttpErrorKind::Tls;
    default:
      return HttpErrorKind::Other;
  }
}

HttpError curl_error(CURLcode code, const char* detail) {
  std::string message = curl_easy_strerror(code);
  if (detail && *detail) {
    message += ": ";
    message += detail;
  }
  return {kind_of(code), std::move(message)};
}

bool has_header(std::span<const HttpHeader> headers, std::string_view name) {
  return std::ranges::any_of(headers, [&](const HttpHeader& header) {
    return header.name.size() == name.size() &&
           std::ranges::equal(header.name, name, [](unsigned char a, unsigned char b) {
             return std::tolower(a) == std::tolower(b);
           });
  });
}

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

struct UrlHandle {
  CURLU* url = curl_url();
  ~UrlHandle() { curl_url_cleanup(url); }
  std::string get(CURLUPart part, unsigned flags = 0) const {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return {};
    std::string out = text;
    curl_free(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
  }
};

std::optional<Origin> origin_of(const std::string& url) {
  UrlHandle handle;
  if (curl_url_set(handle.url, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return Origin{handle.get(CURLUPART_SCHEME), handle.get(CURLUPART_HOST),
                handle.get(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
}

// Resolves a Location value against the address that sent it.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  UrlHandle handle;
  if (curl_url_set(handle.url, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(handle.url, CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  char* text = nullptr;
  if (curl_url_get(handle.url, CURLUPART_URL, &text, 0) != CURLUE_OK) return std::nullopt;
  std::string out = text;
  curl_free(text);
  return out;
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// Sets method, body and header list. Errors are local problems (unreadable file, bad JSON, bad header).
std::expected<void, HttpError> configure_request(CURL* easy, Transfer& hop,
                                                 const std::string& method, const HttpBody& body,
                                                 std::span<const HttpHeader> headers, bool only_request_headers) {
  std::string content_type;  // sent unless the caller gave one
  bool suppress_content_type = false;
  const bool has_body = !std::holds_alternative<NoBody>(body);

  auto post_bytes = [&](std::string data) {
    hop.request_body = std::move(data);
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.request_body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, hop.request_body.c_str());
  };
  // A body that curl pulls as it sends, and rewinds when it must send it again.
  auto post_streamed = [&](curl_read_callback read, curl_seek_callback seek, std::uint64_t size) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, read);
    curl_easy_setopt(easy, CURLOPT_READDATA, &hop);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, seek);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, &hop);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
  };

  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (!has_body) {
    if (method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (method == "POST" || method == "PUT" || method == "PATCH") {
      post_bytes({});  // an explicit "Content-Length: 0"
      suppress_content_type = true;
    }
  } else if (const auto* bytes = std::get_if<BytesBody>(&body); bytes && bytes->shared) {
    hop.shared_body = bytes->shared;
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.shared_body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, hop.shared_body->data());
    content_type = bytes->content_type;
    suppress_content_type = content_type.empty();
  } else if (bytes) {
    post_bytes(bytes->data);
    content_type = bytes->content_type;
    suppress_content_type = content_type.empty();
  } else if (const auto* json = std::get_if<JsonBody>(&body)) {
    try {
      post_bytes(json->value.dump());
    } catch (const nlohmann::json::exception& error) {
      return fail(HttpErrorKind::Other, std::string("cannot encode the JSON body: ") + error.what());
    }
    content_type = "application/json";
  } else if (const auto* form = std::get_if<FormBody>(&body)) {
    post_bytes(encode_form(form->fields));
    content_type = "application/x-www-form-urlencoded";
  } else if (const auto* file = std::get_if<FileBody>(&body)) {
    std::error_code error;
    auto size = std::filesystem::file_size(file->path, error);
    hop.upload = error ? nullptr : std::fopen(file->path.c_str(), "rb");
    if (!hop.upload) {
      return fail(HttpErrorKind::Other, "cannot read " + file->path.string() + ": " +
                                            (error ? error.message() : errno_text(errno)));
    }
    post_streamed(on_upload_read, on_upload_seek, size);
    content_type = file->content_type;
    suppress_content_type = content_type.empty();
  } else if (const auto* pieces = std::get_if<PiecesBody>(&body)) {
    hop.pieces_body.emplace(*pieces);
    post_streamed(on_pieces_read, on_pieces_seek, hop.pieces_body->size());
    content_type = pieces->content_type;
    suppress_content_type = content_type.empty();
  } else if (const auto* multipart = std::get_if<MultipartBody>(&body)) {
    hop.mime = curl_mime_init(easy);
    for (const auto& part : multipart->parts) {
      curl_mimepart* mime_part = curl_mime_addpart(hop.mime);
      curl_mime_name(mime_part, part.name.c_str());
      if (const auto* data = std::get_if<std::string>(&part.content)) {
        curl_mime_data(mime_part, data->data(), data->size());
      } else {
        const auto& path = std::get<std::filesystem::path>(part.content);
        if (curl_mime_filedata(mime_part, path.c_str()) != CURLE_OK) {
          return fail(HttpErrorKind::Other, "cannot read " + path.string());
        }
        curl_mime_filename(mime_part, nullptr);  // filedata guesses one; only the caller's counts
      }
      if (part.file_name) curl_mime_filename(mime_part, part.file_name->c_str());
      if (!part.content_type.empty()) curl_mime_type(mime_part, part.content_type.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, hop.mime);
  }

  // curl names the method after the options above; anything else is spelled out.
  if (method != "HEAD" && method != "POST" && !(method == "GET" && !has_body)) {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(hop.header_list, line.c_str());
    if (next) hop.header_list = next;
  };
  for (const auto& header : headers) {
    if (header.name.empty() || has_line_break(header.name) || has_line_break(header.value) ||
        header.name.find(':') != std::string::npos) {
      return fail(HttpErrorKind::Other, "invalid request header " + (has_line_break(header.name)
                                                                          ? std::string("name")
                                                                          : header.name));
    }
    // curl drops "Name:" lines; "Name;" sends a header with an empty value.
    append(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  if (!has_header(headers, "Content-Type")) {
    if (!content_type.empty()) append("Content-Type: " + content_type);
    else if (suppress_content_type) append("Content-Type:");
  }
  if (!has_header(headers, "Expect")) append("Expect:");  // no 100-continue round trip
  if (only_request_headers && !has_header(headers, "Accept")) append("Accept:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, hop.header_list);
  return {};
}


// Runs curl until `ready()`, the end of the transfer, the cancel check or one of our timers. Every
// wake-up evaluates the stop check and the timers before it looks at what arrived, so a peer that never
// lets the loop wait still cannot keep it from stopping.
template <class Ready>
std::expected<void, HttpError> drive(Transfer& hop, const CancelCheck& cancel, Ready ready) {
  hop.cancel = &cancel;
  struct Unbind {
    Transfer& hop;
    ~Unbind() { hop.cancel = nullptr; }
  } unbind{hop};
  for (;;) {
    int running = 0;
    if (CURLMcode code = curl_multi_perform(hop.multi, &running); code != CURLM_OK) {
      return fail(HttpErrorKind::Other, curl_multi_strerror(code));
    }
    if (running == 0) {
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(hop.multi, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == hop.easy) hop.result = message->data.result;
      }
      hop.finished = true;
      return {};
    }

    if (cancel && cancel()) return fail(HttpErrorKind::Cancelled, kCancelledText);
    const auto now = Clock::now();
    auto next_due = now + hop.limits.poll_interval;
    const Limits& limits = hop.limits;
    if (limits.deadline_at) {
      if (now >= *limits.deadline_at) return fail(HttpErrorKind::DeadlineExceeded, kDeadlineText);
      next_due = std::min(next_due, *limits.deadline_at);
    }
    if (limits.headers_timeout && !hop.headers_done) {
      auto due = hop.start + *limits.headers_timeout;
      if (now >= due) return fail(HttpErrorKind::HeadersTimeout, kHeadersTimeoutText);
      next_due = std::min(next_due, due);
    }
    if (limits.stall_timeout && hop.connected) {
      auto due = hop.last_activity + *limits.stall_timeout;
      if (now >= due) return fail(HttpErrorKind::Stalled, kStalledText);
      next_due = std::min(next_due, due);
    }
    if (ready()) return {};
    auto wait = std::chrono::ceil<milliseconds>(next_due - now);
    curl_multi_poll(hop.multi, nullptr, 0, static_cast<int>(std::max<long long>(wait.count(), 1)), nullptr);
  }
}

// How a transfer that curl has finished ended: a callback's reason first, then curl's.
std::expected<void, HttpError> outcome_of(const Transfer& hop) {
  if (hop.failure) return std::unexpected(*hop.failure);
  if (hop.result != CURLE_OK) return std::unexpected(curl_error(hop.result, hop.error_text));
  return {};
}

// Lets curl go on once the reader has emptied the queue; curl may hand over the held piece right here.
void resume(Transfer& hop) {
  if (!hop.paused) return;
  hop.paused = false;
  if (!hop.easy) return;
  if (CURLcode code = curl_easy_pause(hop.easy, CURLPAUSE_CONT); code != CURLE_OK) {
    hop.finished = true;
    hop.result = code;
  }
}

// A read failed: the error sticks, the connection closes, what was queued is dropped.
std::unexpected<HttpError> fail_stream(Transfer& hop, HttpError error) {
  hop.error = std::move(error);
  hop.pieces.clear();
  hop.spare.clear();
  hop.buffered = 0;
  hop.close();
  return std::unexpected(*hop.error);
}

HttpProtocol protocol_of(long version) {
  switch (version) {
    case CURL_HTTP_VERSION_1_0: return HttpProtocol::Http1_0;
    case CURL_HTTP_VERSION_1_1: return HttpProtocol::Http1_1;
    case CURL_HTTP_VERSION_2_0: return HttpProtocol::Http2;
    case CURL_HTTP_VERSION_3: return HttpProtocol::Http3;
    default: return HttpProtocol::Unknown;
  }
}

struct HopRequest {
  std::string method;
  std::string url;
  const HttpBody* body;
  std::vector<HttpHeader> headers;
};

// Sets up the handles of one hop, on a connection of its own or one of the options' pool, and puts it on
// its way.
std::expected<void, HttpError> start_hop(const HopRequest& request, const HttpOptions& options, Transfer& hop) {
  HttpConnectionPool::Handles* pool = options.connections ? options.connections->handles.get() : nullptr;
  if (pool && pool->multi && !pool->busy.exchange(true)) {
    hop.pool = pool;
    hop.pool_owner = options.connections;
    hop.multi = pool->multi;
  } else {
    pool = nullptr;
    hop.multi = curl_multi_init();
  }
  hop.easy = curl_easy_init();
  if (!hop.multi || !hop.easy) return fail(HttpErrorKind::Other, kStartFailedText);
  CURL* easy = hop.easy;
  hop.url = request.url;

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, hop.error_text);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  if (pool) {
    if (pool->share) curl_easy_setopt(easy, CURLOPT_SHARE, pool->share);
  } else {
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  }
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, options.version == HttpVersion::Http1_1
                                                   ? CURL_HTTP_VERSION_1_1
                                                   : CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, options.ca_file->c_str());
  if (options.keep_alive) {
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options.keep_alive->idle.count()));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options.keep_alive->interval.count()));
    // This curl has no option for the probe count; the socket gets it when it is made.
    hop.keep_alive_probes = options.keep_alive->probes;
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, on_socket_options);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &hop);
  }

  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &hop);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, on_connected);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &hop);

  if (auto configured = configure_request(easy, hop, request.method, *request.body, request.headers,
                                          options.only_request_headers);
      !configured) {
    return configured;
  }

  hop.start = Clock::now();
  hop.last_activity = hop.start;
  if (curl_multi_add_handle(hop.multi, easy) != CURLM_OK) return fail(HttpErrorKind::Other, kStartFailedText);
  hop.added = true;
  return {};
}

}  // namespace

// ---- HttpStream ----

HttpStream::HttpStream(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpStream::HttpStream(HttpStream&&) noexcept = default;
HttpStream& HttpStream::operator=(HttpStream&&) noexcept = default;
HttpStream::~HttpStream() = default;

int HttpStream::status() const { return transfer_ ? transfer_->status : 0; }

const HttpHeaders& HttpStream::headers() const {
  static const HttpHeaders none;
  return transfer_ ? transfer_->headers : none;
}

const std::string& HttpStream::final_url() const {
  static const std::string none;
  return transfer_ ? transfer_->url : none;
}

HttpProtocol HttpStream::protocol() const {
  return transfer_ ? protocol_of(transfer_->protocol_version) : HttpProtocol::Unknown;
}

std::uint64_t HttpStream::body_bytes() const { return transfer_ ? transfer_->bytes : 0; }
std::size_t HttpStream::peak_buffered_bytes() const { return transfer_ ? transfer_->peak_buffered : 0; }
int HttpStream::pauses() const { return transfer_ ? transfer_->pauses : 0; }

std::expected<std::optional<std::string>, HttpError> HttpStream::read_chunk(const CancelCheck& cancel) {
  std::string piece;
  auto got = read_chunk_into(piece, cancel);
  if (!got) return std::unexpected(std::move(got.error()));
  if (!*got) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(piece));
}

std::expected<bool, HttpError> HttpStream::read_chunk_into(std::string& buffer, const CancelCheck& cancel) {
  if (!transfer_) return fail(HttpErrorKind::Other, kMovedFromText);
  Transfer& hop = *transfer_;
  constexpr std::size_t kKeptSpares = 4;
  constexpr std::size_t kWorthKeeping = 4 * 1024;
  auto take = [&] {
    std::swap(buffer, hop.pieces.front());
    std::string old = std::move(hop.pieces.front());
    hop.pieces.pop_front();
    hop.buffered -= buffer.size();
    if (old.capacity() >= kWorthKeeping && hop.spare.size() < kKeptSpares) {
      old.clear();
      hop.spare.push_back(std::move(old));
    }
    return true;
  };
  for (;;) {
    if (hop.error) return std::unexpected(*hop.error);
    if (hop.ended) return false;
    // Every wake-up, queued data or not: a fast stream must not outrun a cancel or the deadline.
    if (auto stop = stop_reason(hop, &cancel)) return fail_stream(hop, std::move(*stop));
    if (!hop.pieces.empty()) return take();
    if (hop.paused) {
      resume(hop);
      continue;
    }
    if (hop.finished) {
      if (auto outcome = outcome_of(hop); !outcome) return fail_stream(hop, std::move(outcome.error()));
      hop.ended = true;
      hop.close();
      return false;
    }
    // The stall timer measures the network, not the reader: it starts again with every wait.
    hop.last_activity = Clock::now();
    if (auto driven = drive(hop, cancel, [&] { return !hop.pieces.empty(); }); !driven) {
      return fail_stream(hop, std::move(driven.error()));
    }
  }
}

std::expected<std::string, HttpError> HttpStream::read_all(const CancelCheck& cancel,
                                                           std::optional<std::uint64_t> max_bytes) {
  std::string all;
  for (;;) {
    auto chunk = read_chunk(cancel);
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    if (!*chunk) return all;
    if (max_bytes && (*chunk)->size() > *max_bytes - all.size()) {
      return fail_stream(*transfer_, HttpError{HttpErrorKind::TooLarge, "response exceeds the limit of " +
                                                                            std::to_string(*max_bytes) + " bytes"});
    }
    if (all.empty()) {
      all = std::move(**chunk);
    } else {
      all += **chunk;
    }
  }
}

std::expected<void, HttpError> HttpStream::pump(const PieceConsumer& consume, const CancelCheck& cancel) {
  if (!transfer_) return fail(HttpErrorKind::Other, kMovedFromText);
  Transfer& hop = *transfer_;
  hop.spare.clear();  // nothing queues from here on
  // What arrived with the headers was queued; it goes first, each piece after a look at the stops.
  while (!hop.error && !hop.pieces.empty()) {
    if (auto stop = stop_reason(hop, &cancel)) return fail_stream(hop, std::move(*stop));
    std::string piece = std::move(hop.pieces.front());
    hop.pieces.pop_front();
    hop.buffered -= piece.size();
    if (auto stop = consume(piece)) return fail_stream(hop, std::move(*stop));
  }
  hop.direct = &consume;
  struct Detach {
    Transfer& hop;
    ~Detach() { hop.direct = nullptr; }
  } detach{hop};
  // With `direct` set nothing queues, so this read runs the transfer to its end.
  for (;;) {
    auto chunk = read_chunk(cancel);
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    if (!*chunk) return {};
    if (auto stop = consume(**chunk)) return fail_stream(hop, std::move(*stop));
  }
}

// ---- HttpClient ----

HttpClient::HttpClient() { init_curl_once(); }

HttpConnectionPool::HttpConnectionPool() {
  init_curl_once();
  handles = std::make_unique<Handles>();
}

HttpConnectionPool::~HttpConnectionPool() = default;

HttpStreamResult HttpClient::open(const HttpRequest& request, const HttpOptions& options,
                                  const CancelCheck& cancel) const {
  init_curl_once();
  const auto started = Clock::now();
  if (cancel && cancel()) return fail(HttpErrorKind::Cancelled, kCancelledText);

  const Limits limits{options.deadline ? std::optional(started + *options.deadline) : std::nullopt,
                      options.headers_timeout, quiet_limit(options),
                      std::max(options.poll_interval, milliseconds{1})};
  const auto first_origin = origin_of(request.url);
  HopRequest hop_request{request.method, request.url, &request.body, {}};
  const HttpBody no_body = NoBody{};
  for (int hops = 0;; ++hops) {
    // Credentials go only to the origin the caller addressed.
    hop_request.headers.clear();
    const bool same_origin = first_origin && origin_of(hop_request.url) == first_origin;
    for (const auto& header : request.headers) {
      if (same_origin || !is_sensitive_header(header)) hop_request.headers.push_back(header);
    }

    auto hop = std::make_unique<Transfer>();
    hop->follow_redirects = options.redirects.follow;
    hop->is_head = hop_request.method == "HEAD";
    hop->cap = options.max_body_bytes.value_or(std::numeric_limits<std::uint64_t>::max());
    hop->buffer_limit = options.stream_buffer_bytes;
    hop->limits = limits;
    if (auto started_hop = start_hop(hop_request, options, *hop); !started_hop) {
      return std::unexpected(started_hop.error());
    }
    if (auto driven = drive(*hop, cancel, [&] { return hop->headers_done; }); !driven) {
      return std::unexpected(driven.error());
    }

    if (!hop->redirect_location) {
      if (hop->failure && !hop->body_seen) return std::unexpected(*hop->failure);
      if (!hop->headers_done) {
        if (auto outcome = outcome_of(*hop); !outcome) return std::unexpected(outcome.error());
        return fail(HttpErrorKind::Other, kNoResponseText);
      }
      curl_easy_getinfo(hop->easy, CURLINFO_HTTP_VERSION, &hop->protocol_version);
      return HttpStream(std::move(hop));
    }

    auto target = resolve_location(hop_request.url, *hop->redirect_location);
    if (!target) return fail(HttpErrorKind::Other, "the redirect address is not valid");
    if (hops >= options.redirects.max_hops) {
      return fail(HttpErrorKind::TooManyRedirects,
                  "more than " + std::to_string(options.redirects.max_hops) + " redirects");
    }
    auto scheme = origin_of(*target);
    if (!scheme || (scheme->scheme != "http" && scheme->scheme != "https")) {
      return fail(HttpErrorKind::RedirectRefused, "redirect to a non-HTTP address");
    }
    if (options.redirects.check && !options.redirects.check(hop_request.url, *target)) {
      return fail(HttpErrorKind::RedirectRefused, "redirect refused");
    }
    // 303 always, and 301/302 after a POST, continue as a GET without the body, as browsers do.
    const int status = hop->status;
    const bool to_get = status == 303 ? hop_request.method != "HEAD"
                                      : (status == 301 || status == 302) && hop_request.method == "POST";
    if (to_get) {
      hop_request.method = "GET";
      hop_request.body = &no_body;
    }
    hop_request.url = std::move(*target);
  }
}

HttpResult HttpClient::perform(const HttpRequest& request, const HttpOptions& options, const HttpSink& sink,
                               const CancelCheck& cancel) const {
  HttpOptions effective = options;
  if (const auto* memory = std::get_if<MemorySink>(&sink.target)) {
    effective.max_body_bytes = std::min(options.max_body_bytes.value_or(memory->max_bytes), memory->max_bytes);
  }
  auto stream = open(request, effective, cancel);
  if (!stream) return std::unexpected(std::move(stream.error()));
  if (sink.on_headers && !sink.on_headers(stream->status(), stream->headers())) {
    return fail(HttpErrorKind::Aborted, "stopped after the response headers");
  }

  FileDescriptor out;
  std::string out_path;
  if (const auto* file = std::get_if<FileSink>(&sink.target)) {
    out_path = file->path.string();
    out.fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out.fd < 0) return fail(HttpErrorKind::Other, "cannot open " + out_path + ": " + errno_text(errno));
  }
  const auto* pieces = std::get_if<PieceSink>(&sink.target);
  const bool to_memory = std::holds_alternative<MemorySink>(sink.target);

  HttpResponse response;
  if (to_memory && request.method != "HEAD") {
    // One allocation when the length is announced (the cap has already refused anything larger).
    if (auto length = stream->headers().get("Content-Length")) {
      std::uint64_t announced = 0;
      auto text = trim(*length);
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), announced);
      if (ec == std::errc() && end == text.data() + text.size() &&
          announced <= effective.max_body_bytes.value_or(0)) {
        reserve_body(response.body, announced);
      }
    }
  }
  auto consume = [&](std::string_view piece) -> std::optional<HttpError> {
    if (to_memory) {
      response.body.append(piece);
    } else if (pieces) {
      if (pieces->on_piece && !pieces->on_piece(piece)) {
        return HttpError{HttpErrorKind::Aborted, "stopped by the receiver"};
      }
    } else if (!write_all(out.fd, piece.data(), piece.size())) {
      return HttpError{HttpErrorKind::Other, "cannot write " + out_path + ": " + errno_text(errno)};
    }
    return std::nullopt;
  };
  if (auto pumped = stream->pump(consume, cancel); !pumped) return std::unexpected(std::move(pumped.error()));
  if (out.fd >= 0 && ::close(std::exchange(out.fd, -1)) != 0) {
    return fail(HttpErrorKind::Other, "cannot write " + out_path + ": " + errno_text(errno));
  }
  response.status = stream->status();
  response.headers = stream->headers();
  response.final_url = stream->final_url();
  response.protocol = stream->protocol();
  response.body_bytes = stream->body_bytes();
  return response;
}

}  // namespace calvisk
