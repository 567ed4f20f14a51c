#pragma once
// A reply kept pending until the test releases it: the server's handler blocks in the request (headers
// not sent) so that a test can act while a client waits, e.g. end a session or start a third command.
// Releasing answers every held and later request with the reply; destruction releases.
//
//   ReplyHold hold(json_reply(200, body));
//   gateway.script_answer("/v1/images/generations", hold.handler());
//   ... hold.wait_for_arrivals(1); ... hold.release();
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "support/test_server.hpp"

namespace calvisk::test {

class ReplyHold {
 public:
  explicit ReplyHold(Reply reply);
  ~ReplyHold();
  ReplyHold(const ReplyHold&) = delete;
  ReplyHold& operator=(const ReplyHold&) = delete;

  // A handler for TestServer or ModelGateway::script_answer; it may outlive the hold.
  Handler handler();
  void release();
  int arrivals() const;
  bool wait_for_arrivals(int count, std::chrono::milliseconds limit = 10s) const;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    Reply reply;
    bool released = false;
    int arrivals = 0;
  };
  std::shared_ptr<State> state_;
};

}  // namespace calvisk::test
