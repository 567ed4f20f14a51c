/*
 * Runs a task API on a TestServer. Each POST to the tasks path gets a fresh id ("cgt-1", "cgt-2",
 * ...) and adds a GET route for that id, which answers the JSON set by set_task or a queued
 * status. Every route goes through guarded, which refuses a wrong bearer key and otherwise hands
 * out scripted replies first. mutex_ guards the id counter, tasks, scripts and refusal count,
 * because handlers run on the server's threads while the test calls set_task and script.
 */
#include "support/provider_task_peer.hpp"

namespace calvisk::test {
namespace {

using nlohmann::json;

Reply json_reply(int status, const json& body) {
  return Reply{.status = status, .body = body.dump(), .content_type = "application/json"};
}

}  // namespace

ProviderTaskPeer::ProviderTaskPeer(std::string api_key) : api_key_(std::move(api_key)) {
  server_.route("POST", std::string(kTasksPath), [this](const RecordedRequest& request) {
    return guarded(request, [&] {
      std::string id;
      {
        std::lock_guard lock(mutex_);
        // next_ starts at 1, so the first task created is "cgt-1".
        id = "cgt-" + std::to_string(next_++);
      }
      serve_task(id);
      return json_reply(200, {{"id", id}});
    });
  });
}

void ProviderTaskPeer::serve_task(const std::string& id) {
  // Registering the same id again replaces the route with an equivalent one. The handler reads
  // tasks_ on every call, so set_task takes effect at once.
  server_.route("GET", std::string(kTasksPath) + "/" + id, [this, id](const RecordedRequest& request) {
    return guarded(request, [&] {
      std::lock_guard lock(mutex_);
      const auto it = tasks_.find(id);
      return json_reply(200, it != tasks_.end() ? it->second : json{{"id", id}, {"status", "queued"}});
    });
  });
}

void ProviderTaskPeer::set_task(const std::string& id, json reply) {
  {
    std::lock_guard lock(mutex_);
    tasks_[id] = std::move(reply);
  }
  serve_task(id);
}

// The reply is queued `times` times; zero or a negative count queues nothing.
void ProviderTaskPeer::script(Reply reply, int times) {
  std::lock_guard lock(mutex_);
  for (int i = 0; i < times; ++i) scripts_.push_back(reply);
}

int ProviderTaskPeer::refusals() const {
  std::lock_guard lock(mutex_);
  return refusals_;
}

Reply ProviderTaskPeer::guarded(const RecordedRequest& request, const std::function<Reply()>& answer) {
  {
    std::lock_guard lock(mutex_);
    // A missing header gives an empty optional, which never equals the expected value, so it is
    // refused too.
    if (request.header("authorization") != "Bearer " + api_key_) {
      ++refusals_;
      return json_reply(401, {{"error", {{"code", "AuthenticationError"}, {"message", "the API key is not valid"}}}});
    }
    // Scripts apply only after the key check. Each request takes the front entry, so scripted
    // replies answer in the order they were queued, one per request.
    if (!scripts_.empty()) {
      Reply next = scripts_.front();
      scripts_.erase(scripts_.begin());
      return next;
    }
  }
  // answer runs after the lock is released, because both route answers lock mutex_ themselves and
  // std::mutex is not recursive.
  return answer();
}

}  // namespace calvisk::test
