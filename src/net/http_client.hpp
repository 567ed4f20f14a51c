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
//   `deadline` covers the whole exchange, redirects included.
// - `max_body_bytes` caps the final response body; a Content-Length above the cap fails at once.
// - Nothing is logged. Sensitive header values never appear in messages or summaries.
// - `perform` is safe to call from many threads at once.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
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

// Request bodies.
struct NoBody {};
struct BytesBody {
  std::string data;
  std::string content_type;  // empty: no Content-Type header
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
using HttpBody = std::variant<NoBody, BytesBody, JsonBody, FileBody, FormBody, MultipartBody>;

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

struct HttpOptions {
  HttpVersion version = HttpVersion::Http2;
  std::chrono::milliseconds connect_timeout{30'000};
  std::optional<std::chrono::milliseconds> headers_timeout;
  std::optional<std::chrono::milliseconds> deadline;
  std::optional<std::chrono::milliseconds> stall_timeout;
  std::optional<std::uint64_t> max_body_bytes;
  RedirectPolicy redirects;
  std::optional<std::filesystem::path> ca_file;  // PEM bundle trusted instead of the system one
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

class HttpClient {
 public:
  HttpClient();

  // Runs one exchange to its end, an error, or until `cancel` answers true (Cancelled; the connection
  // is closed). An empty `cancel` never stops.
  HttpResult perform(const HttpRequest& request, const HttpOptions& options, const HttpSink& sink,
                     const CancelCheck& cancel) const;

  HttpResult perform(const HttpRequest& request, const HttpOptions& options = {}) const {
    return perform(request, options, HttpSink::memory(), {});
  }
};

}  // namespace calvisk
