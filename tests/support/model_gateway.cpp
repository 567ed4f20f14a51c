/*
 * Registers the gateway's routes on the account service's server under kRoot through serve(),
 * which wraps every answer in one order: the credential check (counted in refusals_), then the
 * oldest script_answer() function, then the oldest script() reply, then the default. Task-creation
 * routes register a GET route for each new task id, numbered from one counter shared by all
 * prefixes. The scripts, the counters and the served_ list share mutex_; the destructor uses
 * served_ to turn every route added here into a 404.
 */
#include "support/model_gateway.hpp"

#include <optional>

#include "core/json.hpp"

namespace calvisk::test {
namespace {

using nlohmann::json;

// A 1x1 PNG, base64.
constexpr std::string_view kTinyPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

// Errors take the shape {"error":{"message":...}}.
Reply error_reply(int status, std::string message) { return json_reply(status, {{"error", {{"message", message}}}}); }

}  // namespace

ModelGateway::ModelGateway(AccountService& accounts) : accounts_(accounts) {
  const auto image = [](const RecordedRequest& request) {
    // Only parsing is checked: any well-formed JSON value, even a bare number, gets the default
    // image.
    if (!json_parse(request.body)) return error_reply(400, "body is not JSON");
    return json_reply(200, image_reply());
  };
  serve("POST", "/v1/images/generations", image);
  serve("POST", "/api/v3/images/generations", image);
  serve("POST", "/v1/images/edits", [](const RecordedRequest& request) {
    for (const auto& part : request.parts) {
      // Any part with a file name is enough, whatever its field name or type.
      if (!part.file_name.empty()) return json_reply(200, image_reply());
    }
    return error_reply(400, "an edit needs an image file part");
  });
  serve("POST", "/v1/chat/completions", [](const RecordedRequest& request) {
    auto body = json_parse(request.body);
    if (!body || !body->is_object()) return error_reply(400, "body is not JSON");
    if (body->value("stream", false)) {
      // Seven-byte writes split lines, "data:" prefixes and multi-byte characters across pieces.
      return Reply{.content_type = "text/event-stream", .stream = Stream::pieces_of(chat_event_stream(), 7)};
    }
    return json_reply(200, chat_document());
  });
  serve("POST", "/v1/videos/generations", [this](const RecordedRequest&) { return create_video_task("grok-"); });
  serve("POST", "/v1/videos", [this](const RecordedRequest&) { return create_video_task("grok-"); });
  // "/v1/videos/" with its trailing slash is a route of its own. The three creation routes differ
  // only by prefix, and all of them poll at /v1/videos/<id>.
  serve("POST", "/v1/videos/", [this](const RecordedRequest&) { return create_video_task("newdance-"); });
  serve("POST", "/v2/video_generation", [this](const RecordedRequest&) { return create_h3_task(); });
  add_gemini_model("gemini-2.5-flash-image");
}

std::string ModelGateway::base_url() const { return accounts_.url(kRoot); }

std::string ModelGateway::url(std::string_view route) const { return base_url() + std::string(route); }

ModelGateway::~ModelGateway() {
  // The routes hold this gateway; a late request must not reach it.
  std::lock_guard lock(mutex_);
  // This also covers the task GET routes added later, since serve() records each route as it is
  // added.
  for (auto& [method, path] : served_) accounts_.server().reply(method, path, {.status = 404, .body = "not found"});
}

void ModelGateway::serve(std::string method, std::string route, Answer answer) {
  const std::string path = std::string(kRoot) + route;
  {
    std::lock_guard lock(mutex_);
    served_.emplace_back(method, path);
  }
  accounts_.server().route(std::move(method), path, [this, route, answer](const RecordedRequest& request) {
    // A refused request is counted and answered before any script is taken, so it uses up none.
    if (auto refused = accounts_.check_credentials(request, nullptr)) {
      std::lock_guard lock(mutex_);
      ++refusals_;
      return *refused;
    }
    std::optional<Answer> scripted;
    {
      std::lock_guard lock(mutex_);
      auto answers = scripted_answers_.find(route);
      if (answers != scripted_answers_.end() && !answers->second.empty()) {
        // The function is moved out under the lock and called after the lock is released, so an
        // answer that blocks holds up no other route.
        scripted = std::move(answers->second.front());
        answers->second.erase(answers->second.begin());
      }
    }
    if (scripted) return (*scripted)(request);
    {
      std::lock_guard lock(mutex_);
      auto queued = scripts_.find(route);
      // Queued replies are keyed by the route below the root and are taken oldest first.
      if (queued != scripts_.end() && !queued->second.empty()) {
        Reply reply = std::move(queued->second.front());
        queued->second.erase(queued->second.begin());
        return reply;
      }
    }
    return answer(request);
  });
}

void ModelGateway::script(std::string route, Reply reply, int times) {
  std::lock_guard lock(mutex_);
  auto& queue = scripts_[std::move(route)];
  for (int i = 0; i < times; ++i) queue.push_back(reply);
}

void ModelGateway::script_answer(std::string route, std::function<Reply(const RecordedRequest&)> answer, int times) {
  std::lock_guard lock(mutex_);
  auto& queue = scripted_answers_[std::move(route)];
  for (int i = 0; i < times; ++i) queue.push_back(answer);
}

void ModelGateway::add_gemini_model(const std::string& model) {
  serve("POST", "/v1beta/models/" + model + ":generateContent", [](const RecordedRequest& request) {
    // Any "key=" in the query passes, whatever its value or position.
    if (request.query.find("key=") == std::string::npos) return error_reply(400, "missing key");
    json part{{"inlineData", {{"data", kTinyPng}, {"mimeType", "image/png"}}}};
    return json_reply(200, {{"candidates", json::array({{{"content", {{"parts", json::array({part})}}}}})}});
  });
}

Reply ModelGateway::create_video_task(const std::string& prefix) {
  std::string id;
  {
    std::lock_guard lock(mutex_);
    // One counter serves all task kinds: a first Grok task is grok-1, and an H3 task created next
    // is h3-2.
    id = prefix + std::to_string(next_task_++);
  }
  serve("GET", "/v1/videos/" + id, [id](const RecordedRequest&) {
    return json_reply(200, {{"id", id}, {"status", "succeeded"}, {"video_url", "https://cdn.example/" + id + ".mp4"}});
  });
  return json_reply(200, {{"id", id}, {"status", "queued"}});
}

Reply ModelGateway::create_h3_task() {
  std::string id;
  {
    std::lock_guard lock(mutex_);
    id = "h3-" + std::to_string(next_task_++);
  }
  serve("GET", "/v2/query/video_generation/" + id, [id](const RecordedRequest&) {
    return json_reply(200, {{"task", {{"status", "succeeded"}, {"content", {{"url", "https://cdn.example/" + id + ".mp4"}}}}}});
  });
  return json_reply(200, {{"task_id", id}});
}

void ModelGateway::add_route(std::string method, std::string route, std::function<Reply(const RecordedRequest&)> answer) {
  serve(std::move(method), std::move(route), std::move(answer));
}

std::vector<RecordedRequest> ModelGateway::requests(std::string_view route) const {
  return accounts_.requests(std::string(kRoot) + std::string(route));
}

int ModelGateway::refusals() const {
  std::lock_guard lock(mutex_);
  return refusals_;
}

json ModelGateway::image_reply() { return {{"created", 1}, {"data", json::array({{{"b64_json", kTinyPng}}})}}; }

json ModelGateway::chat_document() {
  return {{"choices", json::array({{{"index", 0}, {"message", {{"content", "a calm oak interior"}, {"role", "assistant"}}}}})}};
}

json ModelGateway::chat_stream_value() { return {{"palette", {"橡木", "亚麻"}}, {"style", "日式侘寂"}}; }

std::string ModelGateway::chat_event_stream() {
  const std::string text = json_compact(chat_stream_value());
  // Each delta must be whole characters; the 7-byte writes of the reply split them all the same.
  std::size_t half = text.size() / 2;
  while ((static_cast<unsigned char>(text[half]) & 0xC0) == 0x80) ++half;
  auto event = [](const std::string& piece) {
    return "data: " + json_compact(json{{"choices", json::array({{{"delta", {{"content", piece}}}}})}}) + "\n\n";
  };
  // A comment longer than the reader's 8 KiB buffer, so that a line spans a refill.
  const std::string long_comment = ": " + std::string(9000, '~') + "\n\n";
  // The order is a keep-alive comment, the long comment, the two deltas, then the [DONE] marker.
  return ": keep-alive\n\n" + long_comment + event(text.substr(0, half)) + event(text.substr(half)) +
         "data: [DONE]\n\n";
}

}  // namespace calvisk::test
