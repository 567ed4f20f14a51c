#pragma once
// One HTTP client for every subsystem, over libcurl's multi interface so that a transfer notices a
// cancel check within 100 ms in every phase (resolving, connecting, waiting for headers, mid-body).
//
// Contract:
// - TLS verification (peer and host) is always on; `HttpOptions::ca_file` only swaps the trusted bundle.
// - Redirects are off by default. When on, every hop is followed here (not by curl) so that the hop
//   check sees each exact address, and sensitive headers go only to the first request's origin.
// - Timers: `connect_timeout` covers resolving, TCP and TLS; `headers_timeout` runs from the start of
//   each hop until its response headers are complete; `stall_timeout` fails a hop once the connection
//   is up and no byte has moved in either direction for that long (waiting for headers counts too);
//   `deadline` covers the whole exchange, redirects included, until curl has the whole body.
// - A transfer with no limit of its own (neither `deadline` nor `stall_timeout`) ends after
//   `fallback_stall_timeout` of quiet, so no peer can hold the waiting thread for ever by going silent.
//   That fallback never cuts an exchange whose caller names a deadline: its host may think the whole
//   of that time before it answers. A caller that keeps its own deadline outside these options still
//   names it here, so the fallback leaves the exchange alone.
// - The cancel check and the deadline are looked at on every wake-up of the transfer loop and before
//   any piece of the body is handed out, so a peer that sends without pause cannot delay a stop.
// - `max_body_bytes` caps the final response body; a Content-Length above the cap fails at once.
// - Nothing is logged. Sensitive header values never appear in messages or summaries.
// - `open` and `perform` are safe to call from many threads at once; one `HttpStream` is used by one
//   thread at a time (it may move between threads).
//
// Two ways to take a response: `open` returns once the final headers are in and the caller pulls the
// body (`HttpStream`); `perform` pushes the whole body to a sink. `perform` is `open` plus a read loop.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/cancel.hpp"

namespace calvisk {

enum class HttpErrorKind {
  Connect,           // name not resolved, connection refused or reset before any reply
  Tls,               // handshake or certificate verification failed
  ConnectTimeout,
  HeadersTimeout,
  DeadlineExceeded,
  Stalled,
  TooLarge,
  Cancelled,
  Aborted,           // the sink or `on_headers` asked to stop
  RedirectRefused,   // the hop check said no
  TooManyRedirects,
  Other,             // anything else (bad URL, truncated reply, local file errors...)
};

std::string_view to_string(HttpErrorKind kind);

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Other;
  std::string message;  // curl's text for transport failures, a short English text otherwise
};

// A request header. Values flagged sensitive (and those of Authorization, Cookie, DPoP and
// Proxy-Authorization, always) are printed as "<redacted>" and dropped when a redirect leaves the origin.
struct HttpHeader {
  std::string name;
  std::string value;
  bool sensitive = false;
};

inline constexpr std::string_view kRedactedValue = "<redacted>";

bool is_sensitive_header(const HttpHeader& header);

// "Name: value" lines joined by "\n", sensitive values redacted.
std::string summarize_headers(std::span<const HttpHeader> headers);

// application/x-www-form-urlencoded: space -> "+", ASCII alnum and "*-._" kept, the rest %XX.
std::string encode_form(std::span<const std::pair<std::string, std::string>> fields);

// The size of `text` once form-encoded as above.
std::uint64_t form_encoded_size(std::string_view text);

// Form-encodes `text` from byte `from` on into `out`, as much as fits whole (an escape is never split);
// gives the bytes of `text` consumed and the bytes written.
std::pair<std::size_t, std::size_t> form_encode_some(std::string_view text, std::size_t from, std::span<char> out);

// Request bodies.
struct NoBody {};
struct BytesBody {
  std::string data;
  std::string content_type;  // empty: no Content-Type header
  // Sent instead of `data` when set: a large body stays with its owner and is never copied.
  std::shared_ptr<const std::string> shared;
};
struct JsonBody {
  nlohmann::json value;  // sent compact, as application/json
};
struct FileBody {
  std::filesystem::path path;  // streamed, never read whole
  std::string content_type = "application/octet-stream";
};
struct FormBody {
  std::vector<std::pair<std::string, std::string>> fields;
};
struct MultipartPart {
  std::string name;
  std::optional<std::string> file_name;
  std::string content_type;  // empty: none given for the part
  std::variant<std::string, std::filesystem::path> content;  // bytes, or a file streamed from disk
};
struct MultipartBody {
  std::vector<MultipartPart> parts;
};
// A body sent piece after piece and never joined: texts it owns, and views of data that the caller keeps
// alive until the exchange is over (its reply read or its stream dropped). Large request data, such as
// reference images, goes out this way without another copy of it in memory. Owned pieces are copied into
// each hop, so keep them small.
//
// A form-encoded view goes out application/x-www-form-urlencoded (as `encode_form` writes a value) while it
// is sent, so a large form value is neither encoded into a second copy nor copied.
struct FormEncodedView {
  std::string_view data;
};
struct PiecesBody {
  using Piece = std::variant<std::string, std::string_view, FormEncodedView>;
  std::vector<Piece> pieces;
  std::string content_type;  // empty: no Content-Type header

  void add(std::string text) { pieces.emplace_back(std::move(text)); }
  void add_view(std::string_view data) { pieces.emplace_back(data); }
  void add_form_encoded(std::string_view data) { pieces.emplace_back(FormEncodedView{data}); }
  std::uint64_t size() const;
  // The whole body in one string, for tests and diagnostics.
  std::string joined() const;
};
using HttpBody = std::variant<NoBody, BytesBody, JsonBody, FileBody, FormBody, MultipartBody, PiecesBody>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  HttpBody body;
};

enum class HttpVersion {
  Http1_1,  // HTTP/1.1 only
  Http2,    // HTTP/2 when TLS negotiates it, else HTTP/1.1
};

using RedirectCheck = std::function<bool(const std::string& from, const std::string& to)>;

struct RedirectPolicy {
  bool follow = false;   // off: a 3xx reply is returned as it is
  int max_hops = 10;     // hops beyond this fail with TooManyRedirects
  RedirectCheck check;   // consulted before every hop; false fails with RedirectRefused
};

// TCP keep-alive probes: a peer that vanished (no FIN, no RST) is noticed while a reply is awaited,
// after `idle` without traffic and `probes` unanswered probes `interval` apart.
struct TcpKeepAlive {
  std::chrono::seconds idle{20};
  std::chrono::seconds interval{20};
  int probes = 3;
};

// Connections (and TLS sessions) kept between the exchanges of one job that calls one host many times,
// such as the pages of a listing. Without one, every exchange has a connection of its own that is closed
// at its end. One exchange at a time uses the pool; an exchange that finds it busy runs on a connection
// of its own.
class HttpConnectionPool {
 public:
  HttpConnectionPool();
  ~HttpConnectionPool();
  HttpConnectionPool(const HttpConnectionPool&) = delete;
  HttpConnectionPool& operator=(const HttpConnectionPool&) = delete;

  struct Handles;  // the client's own
  std::unique_ptr<Handles> handles;
};

// How long a transfer with no limit of its own may go without a byte moving.
inline constexpr std::chrono::milliseconds kDefaultStallTimeout{60'000};

struct HttpOptions {
  HttpVersion version = HttpVersion::Http2;
  std::shared_ptr<HttpConnectionPool> connections;  // none: a connection per exchange
  std::chrono::milliseconds connect_timeout{30'000};
  std::optional<std::chrono::milliseconds> headers_timeout;
  std::optional<std::chrono::milliseconds> deadline;
  // A quiet limit the exchange's own rules name: applied with or without a deadline.
  std::optional<std::chrono::milliseconds> stall_timeout;
  // The quiet limit of a transfer that has neither a deadline nor a stall time of its own.
  std::chrono::milliseconds fallback_stall_timeout = kDefaultStallTimeout;
  std::optional<std::uint64_t> max_body_bytes;
  // Unread body bytes an `HttpStream` holds before it pauses the transfer (one network read more
  // when the buffer is empty, so a tiny bound still moves).
  std::size_t stream_buffer_bytes = 1u << 20;
  RedirectPolicy redirects;
  std::optional<std::filesystem::path> ca_file;  // PEM bundle trusted instead of the system one
  // The longest the transfer loop sleeps before it asks the cancel check again.
  std::chrono::milliseconds poll_interval{100};
  std::optional<TcpKeepAlive> keep_alive;  // none: the system's default (no probes)
  // Only the request's own headers and the body's framing go out, none of curl's defaults (its
  // "Accept: */*"): for a request whose signature covers every header it carries.
  bool only_request_headers = false;
};

// Response headers in arrival order; lookup ignores case and keeps repeated fields.
class HttpHeaders {
 public:
  void add(std::string name, std::string value);
  std::optional<std::string_view> get(std::string_view name) const;  // first value
  std::vector<std::string_view> get_all(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
  void clear() { entries_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// Where the final response body goes. Bodies of followed redirects are never delivered.
struct MemorySink {
  std::uint64_t max_bytes = 16u << 20;  // beyond this: TooLarge
};
struct PieceSink {
  std::function<bool(std::string_view piece)> on_piece;  // false stops the transfer: Aborted
};
struct FileSink {
  std::filesystem::path path;  // created or truncated when the final headers arrive; the caller names it
};

struct HttpSink {
  std::variant<MemorySink, PieceSink, FileSink> target = MemorySink{};
  // Called once with the final response's status and headers, before any body; false: Aborted.
  std::function<bool(int status, const HttpHeaders& headers)> on_headers;

  static HttpSink memory(std::uint64_t max_bytes = 16u << 20) { return {MemorySink{max_bytes}, {}}; }
  static HttpSink pieces(std::function<bool(std::string_view)> on_piece) {
    return {PieceSink{std::move(on_piece)}, {}};
  }
  static HttpSink file(std::filesystem::path path) { return {FileSink{std::move(path)}, {}}; }
};

enum class HttpProtocol { Unknown, Http1_0, Http1_1, Http2, Http3 };

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string final_url;
  HttpProtocol protocol = HttpProtocol::Unknown;
  std::string body;             // memory sink only
  std::uint64_t body_bytes = 0;  // bytes delivered to the sink
};

using HttpResult = std::expected<HttpResponse, HttpError>;

// A response whose body is read on demand. Every wait polls `cancel` at least every `poll_interval`,
// every read asks it before it hands out a piece, and the options given to `open` (deadline, stall,
// cap) keep applying. The stall timer only counts while a read waits on the network, and the deadline
// stops counting once the whole body is in, so a slow reader never fails a transfer it has received.
// Once a read fails, the connection is closed and every later read gives the same error. Dropping a
// stream before its end closes the connection.
class HttpStream {
 public:
  HttpStream(HttpStream&&) noexcept;
  HttpStream& operator=(HttpStream&&) noexcept;
  ~HttpStream();

  int status() const;
  const HttpHeaders& headers() const;
  const std::string& final_url() const;
  HttpProtocol protocol() const;

  // What has arrived since the last read (in order, never empty), or nothing once the body has
  // ended, on this and every later call.
  std::expected<std::optional<std::string>, HttpError> read_chunk(const CancelCheck& cancel);

  // The same into `buffer`, replacing what it held: true with a piece, false at the end. The memory of
  // the buffer handed in is used for later pieces, so a reader that keeps one buffer across its reads
  // lets a long body flow without fresh allocations.
  std::expected<bool, HttpError> read_chunk_into(std::string& buffer, const CancelCheck& cancel);

  // The rest of the body. Beyond `max_bytes` in all: TooLarge, and the connection is closed.
  std::expected<std::string, HttpError> read_all(const CancelCheck& cancel,
                                                 std::optional<std::uint64_t> max_bytes = std::nullopt);

  // Body bytes received so far.
  std::uint64_t body_bytes() const;
  // The most unread body bytes held at any moment, and how often the transfer was paused for it.
  std::size_t peak_buffered_bytes() const;
  int pauses() const;

  struct Transfer;  // the client's own; public only so that its curl callbacks can name it

 private:
  friend class HttpClient;
  // Hands every piece to `consume` as curl delivers it, without queueing: `perform`'s way to read.
  // A returned error stops the transfer with that error.
  using PieceConsumer = std::function<std::optional<HttpError>(std::string_view piece)>;
  std::expected<void, HttpError> pump(const PieceConsumer& consume, const CancelCheck& cancel);

  explicit HttpStream(std::unique_ptr<Transfer> transfer);
  std::unique_ptr<Transfer> transfer_;  // heap-held: curl's callbacks keep its address
};

using HttpStreamResult = std::expected<HttpStream, HttpError>;

class HttpClient {
 public:
  HttpClient();

  // Sends the request and returns once the final response's status and headers are in (redirects
  // followed when the options say so), or on an error, or when `cancel` answers true (Cancelled; the
  // connection is closed). An empty `cancel` never stops.
  HttpStreamResult open(const HttpRequest& request, const HttpOptions& options,
                        const CancelCheck& cancel) const;

  // Runs one exchange to its end, an error, or until `cancel` answers true (Cancelled; the connection
  // is closed). An empty `cancel` never stops.
  HttpResult perform(const HttpRequest& request, const HttpOptions& options, const HttpSink& sink,
                     const CancelCheck& cancel) const;

  HttpResult perform(const HttpRequest& request, const HttpOptions& options = {}) const {
    return perform(request, options, HttpSink::memory(), {});
  }
};

}  // namespace calvisk
