// The generation client's keep-alive: the probes are set on the connection's socket, and a peer that
// vanishes without a word (no FIN, no RST) is noticed while the client still waits for its reply.
#include "imagegen/generation_client.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_server.hpp"

namespace calvisk {
namespace {

using namespace std::chrono_literals;

// A listener that accepts one connection and reads its request head, then either holds it or lets it
// vanish silently: in repair mode a close sends nothing, as if the peer's machine had gone away.
class VanishingPeer {
 public:
  explicit VanishingPeer(bool vanish) {
    listener_ = test::listen_loopback(4, port_);
    thread_ = std::thread([this, vanish] { serve(vanish); });
  }
  ~VanishingPeer() {
    done_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    if (connection_ >= 0) ::close(connection_);
    ::close(listener_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hold"; }
  int port() const { return port_; }
  bool head_read() const { return head_read_; }
  // -1 until the peer has tried to vanish; then 0 or the errno of the refused repair mode.
  int vanish_error() const { return vanish_error_; }

 private:
  void serve(bool vanish) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string head;
    char buffer[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    head_read_ = true;
    if (!vanish) {
      connection_ = fd;
      return;
    }
    const int on = 1;
    vanish_error_ = ::setsockopt(fd, IPPROTO_TCP, TCP_REPAIR, &on, sizeof on) == 0 ? 0 : errno;
    ::close(fd);
  }

  int listener_ = -1;
  int connection_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::atomic<bool> head_read_{false};
  std::atomic<int> vanish_error_{-1};
};

// The descriptor of this process's TCP socket connected to `remote_port`, or -1.
int socket_to_port(int remote_port) {
  std::ifstream table("/proc/self/net/tcp");
  std::string line;
  std::getline(table, line);
  std::string inode;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, node;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> node;
    const auto colon = remote.find(':');
    if (colon != std::string::npos && std::stoi(remote.substr(colon + 1), nullptr, 16) == remote_port && state == "01") {
      inode = node;
    }
  }
  if (inode.empty()) return -1;
  const std::string wanted = "socket:[" + inode + "]";
  DIR* fds = ::opendir("/proc/self/fd");
  int found = -1;
  while (dirent* entry = ::readdir(fds)) {
    char target[64] = {};
    const std::string path = std::string("/proc/self/fd/") + entry->d_name;
    if (::readlink(path.c_str(), target, sizeof target - 1) > 0 && wanted == target) found = std::atoi(entry->d_name);
  }
  ::closedir(fds);
  return found;
}

TEST(GenerationKeepAlive, TheConnectionCarriesTheProbeSettings) {
  const HttpOptions options = generation_http_options({});
  EXPECT_EQ(options.version, HttpVersion::Http2);
  EXPECT_EQ(options.connect_timeout, 30s);
  EXPECT_EQ(options.deadline, std::optional<std::chrono::milliseconds>(600s));
  EXPECT_EQ(analysis_http_options({}).version, HttpVersion::Http1_1);
  EXPECT_EQ(analysis_http_options({}).deadline, std::optional<std::chrono::milliseconds>(300s));
  EXPECT_FALSE(analysis_http_options({}).keep_alive.has_value());

  VanishingPeer peer(false);
  std::atomic<bool> stop{false};
  std::thread client([&] {
    (void)HttpClient{}.open({"GET", peer.url(), {}, NoBody{}}, options, [&] { return stop.load(); });
  });
  int fd = -1;
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while ((fd < 0 || !peer.head_read()) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);
    fd = socket_to_port(peer.port());
  }
  ASSERT_GE(fd, 0);
  int keepalive = 0, idle = 0, interval = 0, probes = 0;
  socklen_t size = sizeof(int);
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &size), 0);
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &size), 0);
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &size), 0);
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, &size), 0);
  stop = true;
  client.join();
  EXPECT_EQ(keepalive, 1);
  EXPECT_EQ(idle, 20);
  EXPECT_EQ(interval, 20);
  EXPECT_EQ(probes, 3);
}

// The provider works while the reply is open: a generation or a style analysis may see no byte for its
// whole limit, not only the client's quiet time for transfers with no limit of their own (shortened here,
// a minute in the product), and the probes watch the peer meanwhile.
TEST(GenerationKeepAlive, TheReplyMayBeAwaitedInSilenceLongerThanTheClientsQuietTime) {
  test::TestServer server;
  server.reply("GET", "/late", {.body = "{}", .delay = 1s});
  const HttpOptions base{.fallback_stall_timeout = 200ms};
  for (const HttpOptions& options : {generation_http_options(base), analysis_http_options(base)}) {
    EXPECT_FALSE(options.stall_timeout.has_value());
    auto reply = HttpClient{}.perform({"GET", server.url("/late"), {}, NoBody{}}, options);
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->body, "{}");
  }
}

TEST(GenerationKeepAlive, APeerThatVanishedIsNoticedWhileTheReplyIsAwaited) {
  VanishingPeer peer(true);
  HttpOptions options = generation_http_options({});
  options.keep_alive = TcpKeepAlive{1s, 1s, 1};
  options.deadline = 30s;  // only reached when nothing notices the vanished peer
  auto opened = HttpClient{}.open({"GET", peer.url(), {}, NoBody{}}, options, {});
  if (peer.vanish_error() > 0) GTEST_SKIP() << "no repair mode here: " << std::strerror(peer.vanish_error());
  ASSERT_FALSE(opened.has_value());
  EXPECT_NE(opened.error().kind, HttpErrorKind::DeadlineExceeded) << opened.error().message;
}

}  // namespace
}  // namespace calvisk
