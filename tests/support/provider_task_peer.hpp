#pragma once
// A loopback video provider's own task API, for the provider task commands:
//   POST /api/v3/contents/generations/tasks        creates a task, answers {"id": "cgt-<n>"}
//   GET  /api/v3/contents/generations/tasks/<id>   the task as the test set it, else {"id", "status": "queued"}
// Every request must carry "Authorization: Bearer <key>" with the peer's key; anything else gets 401
// {"error": {"code": "AuthenticationError", "message": ...}}. A script replaces the next answers (after
// the key check); any TestServer reply: a status, HTML, a delay before the headers.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_server.hpp"

namespace calvisk::test {

class ProviderTaskPeer {
 public:
  static constexpr std::string_view kTasksPath = "/api/v3/contents/generations/tasks";

  explicit ProviderTaskPeer(std::string api_key = "sk-test-key");
  ProviderTaskPeer(const ProviderTaskPeer&) = delete;
  ProviderTaskPeer& operator=(const ProviderTaskPeer&) = delete;

  std::string root_url() const { return server_.base_url(); }  // "http://127.0.0.1:<port>"
  TestServer& server() { return server_; }

  // What GET of the task answers from now on.
  void set_task(const std::string& id, nlohmann::json reply);
  void script(Reply reply, int times = 1);

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  int refusals() const;

 private:
  Reply guarded(const RecordedRequest& request, const std::function<Reply()>& answer);
  void serve_task(const std::string& id);

  TestServer server_;
  std::string api_key_;
  mutable std::mutex mutex_;
  std::map<std::string, nlohmann::json> tasks_;
  std::vector<Reply> scripts_;
  int next_ = 1;
  int refusals_ = 0;
};

}  // namespace calvisk::test
