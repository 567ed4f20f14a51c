#pragma once
// A hold for a service that works on one request of a kind at a time: each request is held until a newer
// one comes (the older is then turned away), until release(), or for `limit` at most. A storm of requests
// so keeps one of the server's threads held, not one each, and the test knows which request is held: the
// caller names each (say, by its user name).
//
//   LatestHold hold(20s);
//   service.gate("/api/client/login", [wait = hold.gate()](const RecordedRequest& r) -> std::optional<Reply> {
//     if (wait(name_of(r))) return busy_reply;  // a newer one came
//     return std::nullopt;
//   });
//   ... hold.wait_until_held("storm-299", 10s); ... hold.release();
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace calvisk::test {

class LatestHold {
 public:
  explicit LatestHold(std::chrono::milliseconds limit);
  ~LatestHold();
  LatestHold(const LatestHold&) = delete;
  LatestHold& operator=(const LatestHold&) = delete;

  // Blocks its caller while the request it names is the newest and the hold lasts; true when a newer one
  // came. It may outlive the hold.
  std::function<bool(std::string name)> gate();
  // Lets the held request go, and holds none from now on.
  void release();
  // The name of the request held now.
  std::optional<std::string> held() const;
  // Waits until the request named `name` is held; false when it is not within `limit`.
  bool wait_until_held(std::string_view name, std::chrono::milliseconds limit) const;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::chrono::milliseconds limit{0};
    std::uint64_t newest = 0;
    std::optional<std::string> held;
    bool released = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace calvisk::test
