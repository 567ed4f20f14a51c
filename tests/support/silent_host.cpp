/*
 * Accepts loopback connections on a background thread and keeps each one open, never writing to
 * it, until close. Accepted sockets are stored with a hung_up_ flag under mutex_, and
 * open_connections drains their input without blocking to learn which ones the peer ended. close
 * closes the clients, shuts down the listener to end the accept loop, joins the thread and then
 * closes the listener.
 */
#include "support/silent_host.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "support/eventually.hpp"
#include "support/test_server.hpp"

namespace calvisk::test {

SilentHost::SilentHost() : fd_(listen_loopback(1024, port_)) {
  taker_ = std::thread([this] {
    for (;;) {
      const int client = ::accept(fd_, nullptr, nullptr);
      // accept fails once close has shut the listener down, which ends the thread.
      if (client < 0) return;  // closed
      std::lock_guard lock(mutex_);
      // A connection accepted after close began is closed at once and not counted.
      if (closed_) {
        ::close(client);
        return;
      }
      clients_.push_back(client);
      hung_up_.push_back(false);
      ++taken_;
    }
  });
}

SilentHost::~SilentHost() { close(); }

void SilentHost::close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    for (int client : clients_) ::close(client);
    clients_.clear();
    hung_up_.clear();
  }
  ::shutdown(fd_, SHUT_RDWR);
  taker_.join();
  ::close(fd_);
}

std::size_t SilentHost::arrivals() const {
  std::lock_guard lock(mutex_);
  return taken_;
}

std::size_t SilentHost::open_connections() {
  std::lock_guard lock(mutex_);
  std::size_t open = 0;
  for (std::size_t i = 0; i < clients_.size(); ++i) {
    // What the client sent is never read otherwise: read past it to learn whether the connection ended
    // (closed, or reset).
    char buffer[4096];
    while (!hung_up_[i]) {
      const ssize_t n = ::recv(clients_[i], buffer, sizeof buffer, MSG_DONTWAIT);
      // Received bytes are discarded; reading continues until nothing is pending.
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      // recv answering 0 (an orderly close) or any error other than "no data yet", such as a
      // reset, marks the connection ended for good.
      hung_up_[i] = true;
    }
    open += !hung_up_[i];
  }
  return open;
}

// eventually sets the bound on how long this waits.
bool SilentHost::wait_for_arrivals(std::size_t count) const {
  return eventually([&] { return arrivals() >= count; });
}

}  // namespace calvisk::test
