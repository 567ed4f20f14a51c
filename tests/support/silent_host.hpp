#pragma once
// A host that takes every connection and never answers: it holds each call sent to it until it closes,
// far within any limit of the client's. It counts what it took, so that a test knows the calls behind
// them are on their way (their bodies have begun), and which of them the client still keeps open.
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace calvisk::test {

class SilentHost {
 public:
  SilentHost();
  ~SilentHost();
  SilentHost(const SilentHost&) = delete;
  SilentHost& operator=(const SilentHost&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // The connections it took so far.
  std::size_t arrivals() const;
  // Waits until `count` connections in all came in; false when they do not within a generous bound.
  bool wait_for_arrivals(std::size_t count) const;
  // The connections it holds that the client has not closed: the calls behind them still run.
  std::size_t open_connections();
  // Drops every connection and takes no more: each call it held ends with a broken connection.
  void close();

 private:
  int port_ = 0;
  int fd_ = -1;
  mutable std::mutex mutex_;
  std::vector<int> clients_;
  std::vector<bool> hung_up_;  // by the client, in the order of clients_
  std::size_t taken_ = 0;
  bool closed_ = false;
  std::thread taker_;
};

}  // namespace calvisk::test
