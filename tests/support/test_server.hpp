#pragma once
// Loopback HTTP peers for tests, all on 127.0.0.1 with an ephemeral port, each serving from its own
// background thread until destroyed.
//
// TestServer (cpp-httplib) — scriptable routes and faults:
//   TestServer server;                                   // or TestServer server(TestServer::kTls);
//   server.reply("GET", "/ok", {.body = "hello"});       // canned reply
//   server.route("POST", "/echo", [](const RecordedRequest& r) { return Reply{.body = r.body}; });
//   server.reply("GET", "/slow", {.delay = 2s});         // wait before status and headers
//   server.reply("GET", "/big", {.stream = Stream{.size = 1ull << 30}});   // generated, never held whole
//   server.reply("GET", "/trickle", {.stream = Stream::endless(16, 10ms)}); // until the client hangs up
//   server.reply("GET", "/err", html_error(502));
//   server.redirect_chain("/hop", 3, "/ok");             // /hop -> /hop/1 -> /hop/2 -> /ok
//   server.requests();                                   // every request, in arrival order
//   server.wait_for_hangups(1);                          // a streamed reply found the client gone
// Method "*" matches any method; HEAD falls back to the GET route. Unknown routes answer 404 (and are
// recorded). Headers with empty values are not recorded (cpp-httplib drops them).
//
// RawServer (plain sockets) — for what HTTP libraries refuse to do: arbitrary bytes, a close without any
// reply, a close-delimited body, or holding the connection open to watch the client hang up.
//
// StuckListener — a listening port whose accept queue is full, so a connect attempt hangs.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_tls.hpp"

namespace httplib {
class Server;
}

namespace calvisk::test {

using namespace std::chrono_literals;

struct RecordedPart {
  std::string name;
  std::string file_name;
  std::string content_type;
  std::string content;
};

struct RecordedRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // raw, without "?"
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;                 // empty for multipart bodies, which are parsed into `parts`
  std::vector<RecordedPart> parts;  // multipart/form-data, in the order the server parsed them

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive, first value
  const RecordedPart* part(std::string_view name) const;
};

// A generated body: byte i is 'a' + i % 26, so a receiver can check content and offsets.
struct Stream {
  std::uint64_t size = 0;                        // bytes to send in all
  std::size_t piece = 64 * 1024;                 // bytes per write
  std::chrono::milliseconds pause{0};            // between pieces
  bool chunked = false;                          // no Content-Length; chunked encoding
  std::optional<std::uint64_t> declared_length;  // Content-Length to announce instead of `size`
  std::optional<std::uint64_t> stall_after;      // send this much, then nothing until the server stops
  std::optional<std::uint64_t> drop_after;       // send this much, then close the connection
  std::string content;                           // bytes to send instead of the generated pattern

  // `content` in writes of `piece` bytes, so that lines and characters are split across writes.
  static Stream pieces_of(std::string content, std::size_t piece) {
    const std::uint64_t size = content.size();
    return {.size = size, .piece = piece, .chunked = true, .content = std::move(content)};
  }

  // Small pieces with a pause between them until the client hangs up (chunked).
  static Stream endless(std::size_t piece, std::chrono::milliseconds pause) {
    return {.size = std::numeric_limits<std::uint64_t>::max(), .piece = piece, .pause = pause, .chunked = true};
  }
};

char stream_byte(std::uint64_t offset);

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "text/plain";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // before status and headers are sent
  std::optional<Stream> stream;        // replaces `body`
};

Reply html_error(int status);  // an HTML error page with that status

using Handler = std::function<Reply(const RecordedRequest&)>;

class TestServer {
 public:
  struct TlsTag {};
  static constexpr TlsTag kTls{};

  TestServer();
  explicit TestServer(TlsTag);  // https, certificate for 127.0.0.1 and localhost from a fresh test CA
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const;        // "http://127.0.0.1:<port>" (https for TLS)
  std::string url(std::string_view path) const { return base_url() + std::string(path); }
  std::string ca_file() const;         // TLS only: the CA to trust

  void route(std::string method, std::string path, Handler handler);
  void reply(std::string method, std::string path, Reply reply);
  // `from` -> `from`/1 -> ... -> `from`/(hops-1) -> `to`, each a `status` redirect with a relative Location.
  void redirect_chain(const std::string& from, int hops, const std::string& to, int status = 302);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Streamed replies that ended because a write to the client failed (it closed the connection).
  int hangups() const;
  // Waits up to `limit` for at least `count` hangups; true when seen.
  bool wait_for_hangups(int count, std::chrono::milliseconds limit = 10s) const;

 private:
  void start();
  void dispatch(const void* request, void* response);
  bool pause(std::chrono::milliseconds duration) const;  // false when the server is stopping
  void note_hangup();

  std::optional<TestCertificates> certificates_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::vector<RecordedRequest> requests_;
  int hangups_ = 0;
  bool stopping_ = false;
};

// A socket listening on 127.0.0.1 at a port the kernel picks, written to `port`; throws when it cannot.
int listen_loopback(int backlog, int& port);

// Each connection: read one request head (and a Content-Length body), wait `delay`, write `bytes`
// verbatim, then close or hold the connection open until the client closes it or the server stops.
struct RawReply {
  std::string bytes;
  std::chrono::milliseconds delay{0};
  bool hold = false;
};

class RawServer {
 public:
  explicit RawServer(RawReply reply);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(std::string_view path) const { return base_url() + std::string(path); }

  std::vector<std::string> request_heads() const;
  int hangups() const;  // held connections the client closed
  bool wait_for_hangups(int count, std::chrono::milliseconds limit = 10s) const;

 private:
  void accept_loop();
  void serve(int fd);
  int wait_readable(int fd, std::chrono::milliseconds limit) const;  // 1 ready, 0 timeout, -1 stopping

  RawReply reply_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // written on stop to wake every poll
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::thread> connections_;
  std::vector<std::string> heads_;
  int hangups_ = 0;
};

// A port that accepts nothing: its queue is filled at construction, so new connections hang in
// the handshake (for connect timeouts and cancelling a connect).
class StuckListener {
 public:
  StuckListener();
  ~StuckListener();
  StuckListener(const StuckListener&) = delete;
  StuckListener& operator=(const StuckListener&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // True when the kernel really leaves a further connection hanging (checked at construction).
  bool stuck() const { return stuck_; }

 private:
  int listener_ = -1;
  std::vector<int> fillers_;
  int port_ = 0;
  bool stuck_ = false;
};

}  // namespace calvisk::test
