/*
 * Three loopback servers for tests. TestServer runs cpp-httplib, plain or TLS, on a background
 * thread. It records each request, then looks up a handler by method and path, falling back from
 * HEAD to GET and then to the "*" method. The handler's Reply may add a delay, or a generated
 * stream that can pause, stall, drop or run short of its declared length. RawServer reads one
 * request head and answers with fixed bytes on a thread per connection, and StuckListener fills a
 * listen queue so that further connects hang.
 */
#include "support/test_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <httplib.h>

namespace calvisk::test {
namespace {

bool equals_ignore_case(std::string_view a, std::string_view b) {
  // Strings of different lengths are never equal; letters match regardless of case.
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// A write to a peer that has gone must fail with EPIPE, not kill the test process.
void ignore_sigpipe() {
  // SIGPIPE handling is process-wide, so call_once sets it once however many servers start.
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// Headers cpp-httplib adds to a request for its own bookkeeping.
bool is_added_by_server(std::string_view name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

// 26 letters repeated, long enough that any piece can start at any phase of the pattern.
std::string pattern_for(std::size_t piece) {
  // piece + 26 bytes, so a slice of up to piece bytes starting at any phase 0 to 25 stays inside
  // the string.
  std::string pattern(piece + 26, '\0');
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = stream_byte(i);
  return pattern;
}

}  // namespace

// The byte at an offset depends only on offset mod 26; offset 27, for example, gives 'b'.
char stream_byte(std::uint64_t offset) { return static_cast<char>('a' + offset % 26); }

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The first header with a matching name wins, in the order received.
    if (equals_ignore_case(key, name)) return value;
  }
  return std::nullopt;
}

const RecordedPart* RecordedRequest::part(std::string_view name) const {
  for (const auto& part : parts) {
    if (part.name == name) return &part;
  }
  return nullptr;
}

Reply html_error(int status) {
  std::string code = std::to_string(status);
  return {.status = status,
          .body = "<!DOCTYPE html><html><head><title>" + code + "</title></head><body><h1>Error " + code +
                  "</h1><p>The server could not handle the request.</p></body></html>",
          .content_type = "text/html; charset=utf-8"};
}

// ---- TestServer ----

TestServer::TestServer() : server_(std::make_unique<httplib::Server>()) { start(); }

TestServer::TestServer(TlsTag) {
  // The generated certificates must exist before the SSL server reads their files.
  certificates_.emplace();
  server_ = std::make_unique<httplib::SSLServer>(certificates_->cert_file().c_str(),
                                                 certificates_->key_file().c_str());
  if (!server_->is_valid()) throw std::runtime_error("test server: TLS setup failed");
  start();
}

TestServer::~TestServer() {
  {
    std::lock_guard lock(mutex_);
    // Setting stopping_ and notifying first makes any pause in a handler return false, so handlers
    // give up instead of holding the stop back for their full delay.
    stopping_ = true;
  }
  changed_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void TestServer::start() {
  ignore_sigpipe();
  auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    dispatch(&request, &response);
  };
  // The ".*" patterns send every path of these methods to dispatch.
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
  server_->Options(".*", handler);
  // The kernel chooses the port; a value of zero or less means binding failed.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test server: cannot listen on 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is a no-op until the loop runs, so the destructor must not race ahead of it.
  while (!server_->is_running()) std::this_thread::sleep_for(1ms);
}

std::string TestServer::base_url() const {
  // The scheme follows whether the TLS constructor created certificates.
  return (certificates_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

// Empty for a plain server, which has no certificates.
std::string TestServer::ca_file() const { return certificates_ ? certificates_->ca_file().string() : ""; }

void TestServer::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mutex_);
  // Routing the same method and path again replaces the earlier handler.
  routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

void TestServer::reply(std::string method, std::string path, Reply reply) {
  route(std::move(method), std::move(path), [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

// Example: from "/r", 3 hops, to "/end" gives /r → /r/1, /r/1 → /r/2 and /r/2 → /end, each
// answered for any method.
void TestServer::redirect_chain(const std::string& from, int hops, const std::string& to, int status) {
  for (int i = 0; i < hops; ++i) {
    std::string path = i == 0 ? from : from + "/" + std::to_string(i);
    std::string next = i + 1 < hops ? from + "/" + std::to_string(i + 1) : to;
    reply("*", path, {.status = status, .body = "moved", .headers = {{"Location", next}}});
  }
}

std::vector<RecordedRequest> TestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t TestServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

int TestServer::hangups() const {
  std::lock_guard lock(mutex_);
  return hangups_;
}

bool TestServer::wait_for_hangups(int count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // False when the limit passes first.
  return changed_.wait_for(lock, limit, [&] { return hangups_ >= count; });
}

void TestServer::note_hangup() {
  {
    std::lock_guard lock(mutex_);
    ++hangups_;
  }
  changed_.notify_all();
}

bool TestServer::pause(std::chrono::milliseconds duration) const {
  std::unique_lock lock(mutex_);
  // True when the full duration passed; false as soon as the server starts stopping.
  return !changed_.wait_for(lock, duration, [&] { return stopping_; });
}

void TestServer::dispatch(const void* request_ptr, void* response_ptr) {
  const auto& request = *static_cast<const httplib::Request*>(request_ptr);
  auto& response = *static_cast<httplib::Response*>(response_ptr);

  RecordedRequest recorded;
  recorded.method = request.method;
  recorded.path = request.path;
  // query keeps the text after the first '?', without the mark.
  if (auto mark = request.target.find('?'); mark != std::string::npos) recorded.query = request.target.substr(mark + 1);
  for (const auto& [name, value] : request.headers) {
    if (!is_added_by_server(name)) recorded.headers.emplace_back(name, value);
  }
  recorded.body = request.body;
  for (const auto& [name, file] : request.files) {
    recorded.parts.push_back({file.name, file.filename, file.content_type, file.content});
  }

  Handler handler;
  {
    std::lock_guard lock(mutex_);
    // The request is recorded before its handler runs, so requests() shows it even while the
    // handler blocks.
    requests_.push_back(recorded);
    auto found = routes_.find({recorded.method, recorded.path});
    // Lookup order: exact method, then GET for a HEAD request, then "*".
    if (found == routes_.end() && recorded.method == "HEAD") found = routes_.find({"GET", recorded.path});
    if (found == routes_.end()) found = routes_.find({"*", recorded.path});
    if (found != routes_.end()) handler = found->second;
  }
  changed_.notify_all();

  // A request with no route gets a plain 404 "not found".
  Reply reply = handler ? handler(recorded) : Reply{.status = 404, .body = "not found"};
  // A delay cut short by the server stopping leaves without filling the response.
  if (reply.delay.count() > 0 && !pause(reply.delay)) return;

  response.status = reply.status;
  for (const auto& [name, value] : reply.headers) response.set_header(name, value);
  if (!reply.stream) {
    response.set_content(reply.body, reply.content_type);
    return;
  }

  const Stream stream = *reply.stream;
  // limit is the number of bytes actually sent, the smallest of size, stall_after and drop_after.
  // With size 1000 and drop_after 300, it is 300.
  std::uint64_t limit = stream.size;
  if (stream.stall_after) limit = std::min(limit, *stream.stall_after);
  if (stream.drop_after) limit = std::min(limit, *stream.drop_after);
  auto pattern = std::make_shared<const std::string>(pattern_for(stream.piece));

  // Shared by both provider kinds: false closes the connection.
  auto provide = [this, stream, limit, pattern](std::size_t offset, httplib::DataSink& sink) {
    // At the limit a stall holds the connection until the server stops, a complete chunked stream
    // ends properly, and anything else closes the connection.
    if (offset >= limit) {
      if (stream.stall_after && offset >= *stream.stall_after) {
        pause(std::chrono::hours(1));  // until the server stops
        return false;
      }
      if (offset >= stream.size && stream.chunked) {
        sink.done();
        return true;
      }
      return false;  // dropped, or a declared length that is never reached
    }
    // The pause comes between pieces, never before the first.
    if (stream.pause.count() > 0 && offset > 0 && !pause(stream.pause)) return false;
    std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(stream.piece, limit - offset));
    // The pattern pointer starts at phase offset % 26, so the bytes match stream_byte(offset)
    // onward. Explicit content is indexed by the offset directly.
    const char* bytes = stream.content.empty() ? pattern->data() + offset % 26 : stream.content.data() + offset;
    // A failed write means the client went away; it is counted as a hangup.
    if (!sink.write(bytes, count)) {
      note_hangup();
      return false;
    }
    return true;
  };
  if (stream.chunked) {
    response.set_chunked_content_provider(reply.content_type, provide);
  } else {
    // A declared length above what is sent makes the connection close short of it, through the
    // final return false in provide.
    std::uint64_t length = stream.declared_length.value_or(stream.size);
    response.set_content_provider(static_cast<std::size_t>(length), reply.content_type,
                                  [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    return provide(offset, sink);
                                  });
  }
}

// ---- RawServer ----

int listen_loopback(int backlog, int& port) {
  // The kernel chooses the port, and it is written back through `port`. On any failure the socket
  // is closed before the throw.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("raw server: socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd);
    throw std::runtime_error("raw server: cannot listen on 127.0.0.1");
  }
  port = ntohs(address.sin_port);
  return fd;
}

namespace {


bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a gone peer into an error instead of a signal. Partial sends loop until
    // every byte is out, and a send of 0 answers false.
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

}  // namespace

RawServer::RawServer(RawReply reply) : reply_(std::move(reply)) {
  ignore_sigpipe();
  listener_ = listen_loopback(64, port_);
  // The pipe must exist before the thread starts, because accept_loop polls its read end.
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("raw server: pipe");
  acceptor_ = std::thread([this] { accept_loop(); });
}

RawServer::~RawServer() {
  // Never read, so the pipe stays readable and wakes every poll at once.
  [[maybe_unused]] auto ignored = ::write(wake_[1], "x", 1);
  // The acceptor is joined first, so connections_ no longer changes while it is walked without the
  // lock.
  acceptor_.join();
  for (auto& connection : connections_) connection.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

// 1: readable, 0: timed out, -1: the server is stopping.
int RawServer::wait_readable(int fd, std::chrono::milliseconds limit) const {
  // The wake pipe comes first. With fd < 0 only the pipe is polled, which makes an interruptible
  // sleep.
  pollfd fds[2] = {{wake_[0], POLLIN, 0}, {fd, POLLIN, 0}};
  int timeout = limit.count() < 0 ? -1 : static_cast<int>(limit.count());
  int ready = ::poll(fds, fd >= 0 ? 2 : 1, timeout);
  if (ready < 0 && errno == EINTR) return 0;
  // The wake check comes first, so stopping wins even when fd is also readable.
  if (fds[0].revents) return -1;
  return ready > 0 ? 1 : 0;
}

void RawServer::accept_loop() {
  for (;;) {
    if (wait_readable(listener_, std::chrono::milliseconds(-1)) < 0) return;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // One thread per connection, kept so the destructor can join it.
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void RawServer::serve(int fd) {
  std::string received;
  char buffer[4096];
  std::size_t head_end = std::string::npos;
  std::size_t wanted = 0;
  auto receive = [&]() -> bool {
    if (wait_readable(fd, std::chrono::milliseconds(-1)) <= 0) return false;
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    received.append(buffer, static_cast<std::size_t>(got));
    return true;
  };
  // Reads until the blank line that ends the head. A close or stop before that ends the connection
  // without recording anything.
  while ((head_end = received.find("\r\n\r\n")) == std::string::npos) {
    if (!receive()) return void(::close(fd));
  }
  std::string head = received.substr(0, head_end + 4);
  std::string lower = head;
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
    // 17 is the length of "\r\ncontent-length:", and strtoull skips the spaces after it, so
    // "Content-Length: 42" gives 42.
    wanted = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
  }
  // The body is read and dropped, and only the head is recorded. If the peer stops early, the head
  // is still recorded and answered.
  while (received.size() < head.size() + wanted) {
    if (!receive()) break;
  }
  {
    std::lock_guard lock(mutex_);
    heads_.push_back(head);
  }
  // A delay cut short by stopping closes the connection without sending the reply.
  if (reply_.delay.count() > 0 && wait_readable(-1, reply_.delay) < 0) return void(::close(fd));
  send_all(fd, reply_.bytes);
  // With hold, the connection stays open until the peer closes or errors, which counts as a
  // hangup; stopping the server breaks out without counting.
  if (reply_.hold) {
    for (;;) {
      if (wait_readable(fd, std::chrono::milliseconds(-1)) < 0) break;
      ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) {
        {
          std::lock_guard lock(mutex_);
          ++hangups_;
        }
        changed_.notify_all();
        break;
      }
    }
  } else {
    ::shutdown(fd, SHUT_WR);
  }
  ::close(fd);
}

std::vector<std::string> RawServer::request_heads() const {
  std::lock_guard lock(mutex_);
  return heads_;
}

int RawServer::hangups() const {
  std::lock_guard lock(mutex_);
  return hangups_;
}

bool RawServer::wait_for_hangups(int count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return hangups_ >= count; });
}

// ---- StuckListener ----

StuckListener::StuckListener() {
  // Backlog 0 keeps the accept queue as short as the kernel allows, and nothing ever accepts from
  // it.
  listener_ = listen_loopback(0, port_);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port_));
  // The queue takes one or two; further handshakes are dropped by the kernel while it stays full.
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) break;
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers_.push_back(fd);
  }
  // If the last filler's socket does not become writable within 300 ms, its connect has not
  // completed, and the listener counts as stuck.
  pollfd last{fillers_.back(), POLLOUT, 0};
  stuck_ = ::poll(&last, 1, 300) == 0;
}

StuckListener::~StuckListener() {
  for (int fd : fillers_) ::close(fd);
  ::close(listener_);
}

}  // namespace calvisk::test
