// The HTTP client's promises that only exact details keep: a cancel seen within one poll interval in
// every phase, credentials kept on their origin (scheme included), redirects only to http(s), a cancel
// raised before the start, and the timers and caps at their edges.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.hpp"
#include "support/test_server.hpp"
#include "support/test_tls.hpp"
#include "support/polled_flag.hpp"

namespace calvisk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::RawReply;
using test::RawServer;
using test::Reply;
using test::Stream;
using test::StuckListener;
using test::TestServer;

// A cancel is seen within one poll interval (100 ms); a second means the promise was broken.
constexpr auto kPromptStop = 1s;
constexpr auto kFarDeadline = 60s;

std::string describe(const HttpError& error) { return std::string(to_string(error.kind)) + ": " + error.message; }

using test::PolledFlag;

int connect_to_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A listening port that never accepts: whether anyone connected shows in its queue.
class SilentListener {
 public:
  SilentListener() : fd_(test::listen_loopback(16, port_)) {}
  ~SilentListener() { ::close(fd_); }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  // True when a connection is waiting to be accepted within `limit`.
  bool saw_connection(std::chrono::milliseconds limit) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
  }

 private:
  int port_ = 0;
  int fd_ = -1;
};

// One port that speaks both http and https: each connection goes to the TLS server when its first
// byte opens a TLS handshake, else to the plain one. Only so can "same host and port, other scheme"
// be tried for real.
class SchemeSplitter {
 public:
  SchemeSplitter(int plain_port, int tls_port) : plain_port_(plain_port), tls_port_(tls_port) {
    listener_ = test::listen_loopback(16, port_);
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~SchemeSplitter() {
    ::write(wake_[1], "x", 1);
    acceptor_.join();
    for (auto& t : relays_) t.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  int port() const { return port_; }

 private:
  void accept_loop() {
    for (;;) {
      pollfd p[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) <= 0 || (p[1].revents & POLLIN)) return;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) relays_.emplace_back([this, client] { relay(client); });
    }
  }

  void relay(int client) {
    pollfd first{client, POLLIN, 0};
    unsigned char byte = 0;
    if (::poll(&first, 1, 10'000) <= 0 || ::recv(client, &byte, 1, MSG_PEEK) != 1) {
      ::close(client);
      return;
    }
    const int server = connect_to_loopback(byte == 0x16 ? tls_port_ : plain_port_);
    if (server < 0) {
      ::close(client);
      return;
    }
    char buffer[16384];
    for (;;) {
      pollfd p[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 3, -1) <= 0 || (p[2].revents & POLLIN)) break;
      const int from = (p[0].revents & (POLLIN | POLLHUP | POLLERR)) ? client : server;
      const int to = from == client ? server : client;
      const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
      if (n <= 0 || ::send(to, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::close(client);
    ::close(server);
  }

  int plain_port_;
  int tls_port_;
  int port_ = 0;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::thread acceptor_;
  std::vector<std::thread> relays_;
};

// Sends a head and the first part of a body, then the rest only once the test opens the gate.
class GatedPeer {
 public:
  GatedPeer(std::string head_and_first, std::string rest)
      : first_(std::move(head_and_first)), rest_(std::move(rest)), listener_(test::listen_loopback(16, port_)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~GatedPeer() {
    open_gate();
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/gated"; }
  void open_gate() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  void serve() {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 30'000) <= 0) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string head;
    char c = 0;
    while (!head.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) head.push_back(c);
    ::send(fd, first_.data(), first_.size(), MSG_NOSIGNAL);
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
    ::send(fd, rest_.data(), rest_.size(), MSG_NOSIGNAL);
    // Let the client read it all before the connection goes.
    lock.unlock();
    pollfd closed{fd, POLLIN, 0};
    ::poll(&closed, 1, 5'000);
    ::close(fd);
  }

  std::string first_;
  std::string rest_;
  int port_ = 0;
  int listener_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  std::thread thread_;
};

// ---- the stop promise ----

TEST(HttpStopPromise, ACancelEndsEachWaitWithinOnePollInterval) {
  struct Case {
    const char* label;
    std::function<std::optional<HttpError>(const CancelCheck&)> exchange;
  };
  StuckListener stuck;
  RawServer silent({.hold = true});
  RawServer held({.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nfirst", .hold = true});
  HttpClient client;
  std::vector<Case> cases = {
      {"waiting for the headers",
       [&](const CancelCheck& cancel) -> std::optional<HttpError> {
         auto result = client.perform({.url = silent.url("/wait")}, {.deadline = kFarDeadline}, HttpSink::memory(),
                                      cancel);
         return result ? std::nullopt : std::optional(result.error());
       }},
      {"reading the body",
       [&](const CancelCheck& cancel) -> std::optional<HttpError> {
         auto stream = client.open({.url = held.url("/body")}, {.deadline = kFarDeadline}, {});
         if (!stream) return stream.error();
         auto first = stream->read_chunk({});
         if (!first) return first.error();
         auto next = stream->read_chunk(cancel);
         return next ? std::nullopt : std::optional(next.error());
       }},
  };
  if (stuck.stuck()) {
    cases.push_back({"connecting", [&](const CancelCheck& cancel) -> std::optional<HttpError> {
                       auto result = client.perform({.url = stuck.base_url() + "/"},
                                                    {.connect_timeout = 60s, .deadline = kFarDeadline},
                                                    HttpSink::memory(), cancel);
                       return result ? std::nullopt : std::optional(result.error());
                     }});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PolledFlag flag;
    std::optional<HttpError> error;
    Clock::time_point ended;
    std::thread exchange([&] {
      error = c.exchange([&] { return flag(); });
      ended = Clock::now();
    });
    // Let the transfer settle into its wait, then cancel just after one of its polls.
    flag.wait_for_next_poll();
    flag.wait_for_next_poll();
    const auto raised = flag.raise_after_next_poll();
    exchange.join();
    ASSERT_TRUE(error) << "the exchange ended without the cancel";
    EXPECT_EQ(error->kind, HttpErrorKind::Cancelled) << describe(*error);
    EXPECT_LT(ended - raised, kPromptStop) << "the transfer slept through the cancel";
  }
}

TEST(HttpCancelBeforeStart, NoConnectionIsEverMade) {
  HttpClient client;
  SilentListener listener;
  auto performed = client.perform({.url = listener.url("/x")}, {}, HttpSink::memory(), [] { return true; });
  ASSERT_FALSE(performed);
  EXPECT_EQ(performed.error().kind, HttpErrorKind::Cancelled);
  auto opened = client.open({.url = listener.url("/y")}, {}, [] { return true; });
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, HttpErrorKind::Cancelled);
  // A connection started and dropped at once still reaches the queue of a loopback listener.
  EXPECT_FALSE(listener.saw_connection(300ms)) << "a cancelled exchange connected all the same";
}

// ---- redirects ----

TEST(HttpRedirectOrigin, ASchemeChangeOnTheSameHostAndPortIsAnotherOrigin) {
  TestServer plain;
  TestServer tls(TestServer::kTls);
  SchemeSplitter both(plain.port(), tls.port());
  const std::string http_base = "http://127.0.0.1:" + std::to_string(both.port());
  const std::string https_base = "https://127.0.0.1:" + std::to_string(both.port());
  for (TestServer* server : {&plain, &tls}) {
    server->reply("GET", "/to-http", {.status = 302, .headers = {{"Location", http_base + "/landing"}}});
    server->reply("GET", "/to-https", {.status = 302, .headers = {{"Location", https_base + "/landing"}}});
    server->reply("GET", "/landing", {.body = "landed"});
  }
  struct Case {
    const char* label;
    std::string url;
    TestServer* lands_on;
    bool keeps_credentials;
  };
  const std::vector<Case> cases = {
      {"https to http", https_base + "/to-http", &plain, false},
      {"http to https", http_base + "/to-https", &tls, false},
      {"https to https", https_base + "/to-https", &tls, true},
      {"http to http", http_base + "/to-http", &plain, true},
  };
  HttpClient client;
  HttpOptions options{.redirects = {.follow = true}, .ca_file = tls.ca_file()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto before = c.lands_on->request_count();
    auto result = client.perform({.url = c.url,
                                  .headers = {{"Authorization", "Bearer t"},
                                              {"Cookie", "s=1"},
                                              {"X-Signature", "sig", true},
                                              {"X-Trace", "trace-1"}}},
                                 options);
    ASSERT_TRUE(result) << describe(result.error());
    EXPECT_EQ(result->body, "landed");
    const auto requests = c.lands_on->requests();
    ASSERT_GT(requests.size(), before);
    const auto& landed = requests.back();
    EXPECT_EQ(landed.path, "/landing");
    EXPECT_EQ(landed.header("X-Trace").value_or(""), "trace-1");
    for (const char* name : {"Authorization", "Cookie", "X-Signature"}) {
      EXPECT_EQ(landed.header(name).has_value(), c.keeps_credentials) << name;
    }
  }
}

TEST(HttpRedirectScheme, OnlyHttpAndHttpsAreFollowed) {
  TestServer server;
  SilentListener elsewhere;
  const auto folder = test::make_temp_folder("calvisk-redirect");
  const auto secret = folder / "secret.txt";
  std::ofstream(secret) << "local secret";
  const std::string port = elsewhere.url("").substr(std::string("http://").size());
  const std::vector<std::string> targets = {
      "ftp://" + port + "/file",
      "file://" + secret.string(),
      "gopher://" + port + "/",
      "dict://" + port + "/word",
      "telnet://" + port + "/",
  };
  HttpClient client;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    SCOPED_TRACE(targets[i]);
    const std::string path = "/away" + std::to_string(i);
    server.reply("GET", path, {.status = 302, .headers = {{"Location", targets[i]}}});
    int checked = 0;
    auto result = client.perform({.url = server.url(path)},
                                 {.redirects = {.follow = true, .check = [&](const std::string&, const std::string&) {
                                                  ++checked;
                                                  return true;
                                                }}});
    ASSERT_FALSE(result) << "followed to " << targets[i] << ": " << result->body;
    EXPECT_EQ(result.error().kind, HttpErrorKind::RedirectRefused) << describe(result.error());
  }
  EXPECT_FALSE(elsewhere.saw_connection(100ms));
  std::filesystem::remove_all(folder);
}

// ---- timers and caps at their edges ----

TEST(HttpTimers, TheConnectTimeoutFiresAtItsOwnLength) {
  StuckListener stuck;
  if (!stuck.stuck()) GTEST_SKIP() << "this kernel completes handshakes beyond the accept queue";
  HttpClient client;
  // A connect timeout three times shorter than the deadline must fire first.
  auto result = client.perform({.url = stuck.base_url() + "/"}, {.connect_timeout = 200ms, .deadline = 600ms});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HttpErrorKind::ConnectTimeout) << describe(result.error());
}

TEST(HttpTimers, TheStallTimerWaitsForTheConnection) {
  StuckListener stuck;
  if (!stuck.stuck()) GTEST_SKIP() << "this kernel completes handshakes beyond the accept queue";
  HttpClient client;
  // No byte can move before the connection is up: a slow connect is the connect timeout's to judge.
  auto result = client.perform({.url = stuck.base_url() + "/"}, {.connect_timeout = 700ms, .stall_timeout = 150ms});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HttpErrorKind::ConnectTimeout) << describe(result.error());
}

// A transfer with no limit of its own may wait a minute of quiet, no more, so a peer that goes silent
// cannot hold the waiting thread for ever.
TEST(HttpTimers, ATransferWithNoLimitOfItsOwnEndsAfterAMinuteOfQuiet) {
  EXPECT_EQ(HttpOptions{}.fallback_stall_timeout, 60s);
  EXPECT_FALSE(HttpOptions{}.stall_timeout.has_value());
  EXPECT_FALSE(HttpOptions{}.deadline.has_value());
}

// The fallback quiet time (shortened here) ends only transfers that have no limit of their own; an
// exchange with a deadline may be quiet for all of it, before its headers and mid-body, and a stall time
// the caller names applies with or without one.
TEST(HttpTimers, TheFallbackQuietTimeEndsOnlyTransfersWithNoLimitOfTheirOwn) {
  TestServer server;
  server.reply("GET", "/silent", {.body = "never", .delay = 60s});
  server.reply("GET", "/headers-then-silence", {.stream = Stream{.size = 1000, .stall_after = 100}});
  server.reply("GET", "/late", {.body = "late", .delay = 1s});
  server.reply("GET", "/pause", {.stream = Stream{.size = 2, .piece = 1, .pause = 1s}});
  constexpr auto kFallback = 200ms;
  struct Case {
    std::string label;
    std::string path;
    HttpOptions options;
    std::optional<HttpErrorKind> failure;  // none: answered in full
  };
  const std::vector<Case> cases = {
      {"no limit, quiet before headers", "/silent", {}, HttpErrorKind::Stalled},
      {"no limit, quiet mid-body", "/headers-then-silence", {}, HttpErrorKind::Stalled},
      {"headers timeout only, quiet mid-body", "/headers-then-silence", {.headers_timeout = 20s},
       HttpErrorKind::Stalled},
      {"deadline, late headers", "/late", {.deadline = 20s}, std::nullopt},
      {"deadline, pause mid-body", "/pause", {.deadline = 20s}, std::nullopt},
      {"deadline and a stall time of its own", "/late", {.deadline = 20s, .stall_timeout = kFallback},
       HttpErrorKind::Stalled},
      {"a stall time longer than the fallback", "/late", {.stall_timeout = 20s}, std::nullopt},
  };
  HttpClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HttpOptions options = c.options;
    options.fallback_stall_timeout = kFallback;
    // Only a guard against a transfer that never ends; the checks are about how it ends.
    const auto give_up = Clock::now() + 20s;
    auto result = client.perform({.url = server.url(c.path)}, options, HttpSink::memory(),
                                 [&] { return Clock::now() > give_up; });
    if (c.failure) {
      ASSERT_FALSE(result) << result->body;
      EXPECT_EQ(result.error().kind, *c.failure) << describe(result.error());
    } else {
      ASSERT_TRUE(result) << describe(result.error());
      EXPECT_EQ(result->status, 200);
    }
  }
}

TEST(HttpTimers, TheStallTimerStartsAgainWhenAPausedReaderReadsOn) {
  GatedPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nfirst", "-end");
  HttpClient client;
  auto stream = client.open({.url = peer.url()}, {.stall_timeout = 300ms}, {});
  ASSERT_TRUE(stream) << describe(stream.error());
  auto first = stream->read_chunk({});
  ASSERT_TRUE(first) << describe(first.error());
  EXPECT_EQ(first->value_or(""), "first");
  std::this_thread::sleep_for(700ms);  // the reader is away, well past the stall time
  // The rest is sent as the next read starts waiting: the network did not stall, the reader did.
  auto rest = stream->read_chunk([&] {
    peer.open_gate();
    return false;
  });
  ASSERT_TRUE(rest) << describe(rest.error());
  EXPECT_EQ(rest->value_or(""), "-end");
}

TEST(HttpCaps, ReadAllTakesABodyOfExactlyItsCap) {
  TestServer server;
  server.reply("GET", "/one", {.stream = Stream{.size = 4096}});
  server.reply("GET", "/pieces", {.stream = Stream{.size = 300'000, .piece = 10'000, .chunked = true}});
  struct Case {
    std::string path;
    std::uint64_t cap;
    bool ok;
  };
  HttpClient client;
  for (const Case& c : {Case{"/one", 4096, true}, Case{"/one", 4095, false}, Case{"/pieces", 300'000, true},
                        Case{"/pieces", 299'999, false}}) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.cap));
    auto stream = client.open({.url = server.url(c.path)}, {}, {});
    ASSERT_TRUE(stream) << describe(stream.error());
    auto body = stream->read_all({}, c.cap);
    if (c.ok) {
      ASSERT_TRUE(body) << describe(body.error());
      EXPECT_EQ(body->size(), c.cap);
    } else {
      ASSERT_FALSE(body);
      EXPECT_EQ(body.error().kind, HttpErrorKind::TooLarge);
    }
  }
}

}  // namespace
}  // namespace calvisk
