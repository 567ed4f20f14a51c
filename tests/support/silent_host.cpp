#include "support/silent_host.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include "support/eventually.hpp"
#include "support/test_server.hpp"

namespace calvisk::test {

SilentHost::SilentHost() : fd_(listen_loopback(1024, port_)) {
  taker_ = std::thread([this] {
    for (;;) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;  // closed
      std::lock_guard lock(mutex_);
      if (closed_) {
        ::close(client);
        return;
      }
      clients_.push_back(client);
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
  }
  ::shutdown(fd_, SHUT_RDWR);
  taker_.join();
  ::close(fd_);
}

std::size_t SilentHost::arrivals() const {
  std::lock_guard lock(mutex_);
  return taken_;
}

bool SilentHost::wait_for_arrivals(std::size_t count) const {
  return eventually([&] { return arrivals() >= count; });
}

}  // namespace calvisk::test
