#pragma once
// A loopback model gateway for the gateway client's tests, on the account service's own origin under
// "/gateway/newapi" (credentials only ever go to the session's origin). Every route first checks the
// session's bearer token and DPoP proof with the account service's own check (401
// "SESSION_PROOF_INVALID" / "SESSION_REVOKED" otherwise), then answers a scripted reply if one is
// queued, else its default:
//   POST /v1/images/generations         OpenAI-style and Seedream-compatible generation (JSON body)
//   POST /v1/images/edits               OpenAI-style edit (multipart form with at least one file part)
//   POST /api/v3/images/generations     Seedream native
//   POST /v1beta/models/<m>:generateContent?key=...   Gemini-style, for models added with add_gemini_model
//   POST /v1/chat/completions           a JSON document, or an event stream when the body asks "stream": true
//   POST /v1/videos/generations, /v1/videos            Grok video task creation
//   POST /v1/videos/                    newdance task creation
//   GET  /v1/videos/<id>                a created task, succeeded
//   POST /v2/video_generation           H3 task creation ({"task_id": "h3-<n>"})
//   GET  /v2/query/video_generation/<id>  a created H3 task, succeeded
// add_route serves more routes (task states, content downloads) behind the same checks and scripts.
// Scripted replies are TestServer replies: any status, HTML, broken JSON, a delay before the headers,
// generated bodies of any size (oversized), stalled or dropped mid-body. Requests are recorded with
// their headers, body and multipart parts.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/account_service.hpp"
#include "support/test_server.hpp"

namespace calvisk::test {

class ModelGateway {
 public:
  static constexpr std::string_view kRoot = "/gateway/newapi";

  // The account service must outlive the gateway.
  explicit ModelGateway(AccountService& accounts);
  ~ModelGateway();
  ModelGateway(const ModelGateway&) = delete;
  ModelGateway& operator=(const ModelGateway&) = delete;

  std::string base_url() const;                    // "http://127.0.0.1:<port>/gateway/newapi"
  std::string url(std::string_view route) const;  // base_url() + route

  // Answers the next `times` requests of `route` (below the root, e.g. "/v1/images/generations")
  // with `reply`, once their credentials have passed.
  void script(std::string route, Reply reply, int times = 1);
  // Answers the next `times` requests of `route` by calling `answer`, which may block (a held reply);
  // these come before the queued replies of script().
  void script_answer(std::string route, std::function<Reply(const RecordedRequest&)> answer, int times = 1);
  // Serves the Gemini-style route for `model` (which goes into the path unencoded here).
  void add_gemini_model(const std::string& model);
  // Serves `route` (below the root) with `answer` once its credentials have passed; scripts go first.
  void add_route(std::string method, std::string route, std::function<Reply(const RecordedRequest&)> answer);

  // Requests of one route (below the root), in arrival order.
  std::vector<RecordedRequest> requests(std::string_view route) const;
  int refusals() const;

  // The default replies, for comparisons.
  static nlohmann::json image_reply();
  static nlohmann::json chat_document();
  // The event stream of a streamed chat: a comment longer than 8 KiB, two deltas that together spell
  // chat_stream_value() (non-ASCII text, split by the server's 7-byte writes), then [DONE].
  static std::string chat_event_stream();
  static nlohmann::json chat_stream_value();

 private:
  using Answer = std::function<Reply(const RecordedRequest&)>;
  void serve(std::string method, std::string route, Answer answer);
  Reply create_video_task(const std::string& prefix);
  Reply create_h3_task();

  AccountService& accounts_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<Reply>> scripts_;
  std::map<std::string, std::vector<Answer>> scripted_answers_;
  int refusals_ = 0;
  int next_task_ = 1;
  std::vector<std::pair<std::string, std::string>> served_;  // method and path of every route of ours
};

}  // namespace calvisk::test
