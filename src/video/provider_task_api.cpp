/*
 * Creates and queries video tasks on the provider's task API with the user's key. Both requests go
 * through exchange, which adds the Bearer header, sets one deadline, disables redirects, caps the
 * reply in memory and parses it as JSON. It reports a failure as a send or a read failure by
 * whether headers had arrived. Creation returns a queued summary carrying the provider's id. A
 * query checks the key and the id's characters, appends the id as one path segment and reads
 * status, error and video address. For a succeeded task with an address it calls the injected
 * download, and a failed download fails the query.
 */
#include "video/provider_task_api.hpp"

#include <utility>

#include "core/json.hpp"
#include "core/unicode.hpp"
#include "gateway/gateway_address.hpp"
#include "gateway/provider_reply_helpers.hpp"
#include "gateway/video_request_builders.hpp"
#include "net/http_client.hpp"
#include "session/session_scope.hpp"

namespace calvisk {
namespace {

using nlohmann::json;

// The HTTP status with the body already parsed as JSON.
struct TaskReply {
  int status = 0;
  json value;
};

// One request to the task API: the Bearer key, no redirects, one limit for sending and reading. A
// failure before the reply's headers is `send_failed` with the cause; a reply that cannot be read or is
// not JSON is kVideoTaskReplyInvalidPrefix with the cause, whatever its status.
std::expected<TaskReply, std::string> exchange(const VideoProviderSettings& settings, HttpRequest request,
                                               std::string_view api_key, std::string_view send_failed) {
  request.headers.push_back({"Authorization", "Bearer " + std::string(api_key), true});
  HttpOptions options = settings.http;
  options.deadline = settings.task_request_limit;
  // The connect timeout never exceeds the overall limit: a 30 s connect timeout with a 20 s limit
  // becomes 20 s.
  if (options.connect_timeout > settings.task_request_limit) options.connect_timeout = settings.task_request_limit;
  // The key must not follow a redirect anywhere, not even on the same host.
  options.redirects = RedirectPolicy{};
  bool headers_seen = false;
  HttpSink sink = HttpSink::memory(settings.reply_max_bytes);
  // Records that headers arrived and returns true so the exchange goes on; the flag is read when
  // classifying a failure.
  sink.on_headers = [&](int, const HttpHeaders&) { return headers_seen = true; };

  AmbientTask task;
  HttpResult reply = HttpClient{}.perform(request, options, sink, task.context().cancel_check());
  if (!reply) {
    // A failure after the headers, or a reply over reply_max_bytes, is a read failure; anything
    // earlier is a send failure.
    const bool read_failure = headers_seen || reply.error().kind == HttpErrorKind::TooLarge;
    return std::unexpected(std::string(read_failure ? kVideoTaskReplyInvalidPrefix : send_failed) +
                           reply.error().message);
  }
  // The body must be JSON whatever the status, so a non-JSON error page yields
  // kVideoTaskReplyInvalidPrefix.
  auto parsed = json_parse(reply->body);
  if (!parsed) return std::unexpected(std::string(kVideoTaskReplyInvalidPrefix) + parsed.error());
  return TaskReply{reply->status, std::move(*parsed)};
}

bool is_success(int status) { return status >= 200 && status <= 299; }

// Only ASCII letters, digits, "_" and "-" are accepted.
bool is_task_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The text at `key` of an object (or of the object under `outer`), when it is one.
const std::string* text_at(const json& value, const char* outer, const char* key) {
  // A null `outer` reads `key` from `value` itself.
  const json* object = &value;
  if (outer != nullptr) {
    if (!value.is_object()) return nullptr;
    const auto it = value.find(outer);
    if (it == value.end()) return nullptr;
    object = &*it;
  }
  if (!object->is_object()) return nullptr;
  const auto it = object->find(key);
  // A present key that is not a string counts as absent.
  return it != object->end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Unlike text_at, returns any JSON type as it stands. A missing key or a non-object value gives
// null.
json top_level(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? json(nullptr) : *it;
}

}  // namespace

std::expected<json, std::string> create_video_generation_task(const VideoProviderSettings& settings,
                                                              const VideoGenerationCreateRequest& request) {
  // The body is built and checked before the base address. validate_yundance_base_url gives the
  // task collection address.
  auto body = build_yundance_video_request(request);
  if (!body) return std::unexpected(std::move(body.error()));
  auto tasks = validate_yundance_base_url(request.api_base_url);
  if (!tasks) return std::unexpected(std::move(tasks.error()));

  HttpRequest post;
  post.method = "POST";
  post.url = tasks->href();
  post.body = JsonBody{std::move(*body)};
  // The key is trimmed before it goes into the header.
  auto reply = exchange(settings, std::move(post), trim_unicode_white_space(request.api_key),
                        kVideoTaskCreateFailedPrefix);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (!is_success(reply->status)) return std::unexpected(extract_error_message(reply->value, kVideoTaskCreateFailed));
  const std::string* id = text_at(reply->value, nullptr, "id");
  // The id must be non-blank text. It is returned as the provider sent it, untrimmed.
  if (id == nullptr || trim_unicode_white_space(*id).empty()) return std::unexpected(std::string(kVideoTaskIdMissing));
  return json{{"id", *id},
              {"status", "queued"},
              {"resolution", request.resolution},
              {"ratio", request.ratio},
              {"duration", request.duration},
              {"model", request.model}};
}

std::expected<json, std::string> query_video_generation_task(const VideoProviderSettings& settings,
                                                             const VideoGenerationGetRequest& request,
                                                             const FinishedVideoDownload& download) {
  const std::string_view api_key = trim_unicode_white_space(request.api_key);
  const std::string_view task_id = trim_unicode_white_space(request.task_id);
  // Both values are checked after trimming, so all-whitespace input counts as empty.
  if (api_key.empty() || task_id.empty()) return std::unexpected(std::string(kVideoTaskQueryIncomplete));
  for (const char c : task_id) {
    if (!is_task_id_char(c)) return std::unexpected(std::string(kVideoTaskIdFormatInvalid));
  }
  auto address = validate_yundance_base_url(request.api_base_url);
  if (!address) return std::unexpected(std::move(address.error()));
  std::string path(address->path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  // The id is letters, digits, "_" and "-" only: one plain path segment under the task collection.
  address->set_path(path + "/" + std::string(task_id));

  HttpRequest get;
  get.url = address->href();
  auto reply = exchange(settings, std::move(get), api_key, kVideoTaskQueryFailedPrefix);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (!is_success(reply->status)) return std::unexpected(extract_error_message(reply->value, kVideoTaskQueryFailed));

  const json& value = reply->value;
  const std::string* status_text = text_at(value, nullptr, "status");
  // A reply without a text status is reported as "queued".
  const std::string status = status_text ? *status_text : std::string("queued");
  // The error text comes from error.message; video_url is read under content.
  const std::string* error_text = text_at(value, "error", "message");
  const std::string* video_text = text_at(value, "content", "video_url");
  const std::string video_url = video_text ? *video_text : std::string();

  std::string local_file;
  // Only the exact status "succeeded" with a non-empty address triggers the download.
  if (status == "succeeded" && !video_url.empty()) {
    auto saved = download(video_url, request.output_dir, task_id);
    // A failed download fails the whole query with the download's text.
    if (!saved) return std::unexpected(std::move(saved.error()));
    local_file = std::move(*saved);
  }
  // The trimmed id is reported. The last three fields keep whatever JSON type the provider sent.
  return json{{"id", task_id},
              {"status", status},
              {"error", error_text ? *error_text : std::string()},
              {"videoUrl", video_url},
              {"localFilePath", local_file},
              {"resolution", top_level(value, "resolution")},
              {"ratio", top_level(value, "ratio")},
              {"duration", top_level(value, "duration")}};
}

}  // namespace calvisk
