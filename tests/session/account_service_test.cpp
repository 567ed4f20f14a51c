// The loopback account service itself: destroyed while requests still wait for a worker of its server,
// those requests are handled (or dropped) while everything their handlers use is still there.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/account_service.hpp"
#include "support/eventually.hpp"

namespace calvisk {
namespace {

using namespace std::chrono_literals;

// A connection that has sent one whole request and never reads the answer.
int send_request(int port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(AccountServicePeer, DestroyedWithRequestsQueued) {
  // Whether a queued request reaches its handler before the server stops is a race of its own: a few
  // rounds make one that does all but certain.
  for (int round = 0; round < 4; ++round) {
    auto service = std::make_unique<test::AccountService>();
    // Every worker of the server is held by a slow answer, so later requests queue behind them.
    test::Reply slow = test::json_reply(200, {{"success", true}});
    slow.delay = 60s;  // cut short when the server stops
    service->script("/api/client/status", slow, 1000);
    const int port = service->server().port();
    std::vector<int> connections;
    for (int i = 0; i < 96; ++i) {
      const int fd = send_request(port, "/api/client/status");
      ASSERT_GE(fd, 0);
      connections.push_back(fd);
    }
    ASSERT_TRUE(test::eventually([&] { return !service->requests("/api/client/status").empty(); }));
    std::this_thread::sleep_for(200ms);  // lets the accept loop take the rest into the server's queue

    service.reset();
    for (const int fd : connections) ::close(fd);
  }
}

}  // namespace
}  // namespace calvisk
