/*
 * Submits and queries video tasks on the gateway's v1/videos route, and saves a finished video
 * into the output folder. Submission builds the body, resolves the session's gateway base and
 * requires a relay path before posting under an exchange deadline; a 2xx reply must carry a task
 * id. A query checks the credentials and the id, gets the task through relay_exchange and
 * normalizes its status. On success it downloads either from the video address in the reply or
 * from the task's content address with the session's credentials. A failed download is recorded in
 * the answer instead of failing the query. The two commands at the end run these bodies through
 * run_creation_in_session and run_in_session.
 */
#include "video/newdance_tasks.hpp"

#include <optional>

#include "core/unicode.hpp"
#include "gateway/gateway_address.hpp"
#include "gateway/gateway_post.hpp"
#include "gateway/gateway_text.hpp"
#include "gateway/http_status_text.hpp"
#include "gateway/provider_reply_helpers.hpp"
#include "gateway/provider_response_parsing.hpp"
#include "gateway/video_request_builders.hpp"
#include "history/path_text.hpp"
#include "session/credential_gate.hpp"
#include "session/guarded_request.hpp"
#include "session/session_scope.hpp"
#include "session/session_store.hpp"
#include "video/created_task_keeper.hpp"
#include "video/relay_exchange.hpp"
#include "video/video_download.hpp"
#include "video/video_task_common.hpp"

namespace calvisk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// An error page's text is only quoted in part; a larger body is not read for it.
constexpr std::size_t kErrorPreviewReadLimit = 1u << 20;

// Looks in a "metadata" object first, then at the top level, so
// {"metadata":{"ratio":"16:9"},"ratio":"1:1"} gives "16:9". A key missing from metadata falls back
// to the top level. A non-object reply, or a key found in neither place, gives null.
json reply_member(const json& reply, const char* key) {
  if (!reply.is_object()) return nullptr;
  if (const auto metadata = reply.find("metadata"); metadata != reply.end() && metadata->is_object()) {
    if (const auto it = metadata->find(key); it != metadata->end()) return *it;
  }
  const auto it = reply.find(key);
  return it == reply.end() ? json(nullptr) : *it;
}

// A transport failure asks went_quiet whether the stall watch saw the connection fall silent; any
// other failure only checks whether the watch fired. A stall reports kVideoStalled in place of the
// error's own text.
std::string stalled_or(const StallWatch& stall, const GuardedRequestError& error) {
  const bool quiet = error.kind == GuardedRequestError::Kind::Transport ? went_quiet(stall, error.transport)
                                                                        : stall.fired();
  return quiet ? std::string(kVideoStalled) : error.display();
}

// Only these five statuses count as redirects. A 300 or 304 is not followed and ends in the
// non-2xx error path below.
bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// The local record of a task created from `request`, from the creation's answer.
json newdance_created_task_fields(const NewdanceVideoGenerationCreateRequest& request, const json& answer) {
  // The record keeps only each asset's kind, not its content.
  json assets = json::array();
  for (const auto& asset : request.assets) assets.push_back({{"kind", asset.kind}});
  // taskId is the creation answer's "id", or empty text when the answer has none.
  return json{{"taskId", answer.value("id", "")},
              {"model", request.model},
              {"prompt", request.prompt},
              {"ratio", request.ratio},
              {"resolution", request.resolution},
              {"duration", request.duration},
              {"generateAudio", request.generate_audio},
              {"watermark", request.watermark},
              {"seed", request.seed},
              {"assets", std::move(assets)}};
}

}  // namespace

// Each step returns its failure text at once. The address must pass require_relay_path before any
// request is sent.
std::expected<json, std::string> submit_newdance_video_task(const VideoContext& context,
                                                            const NewdanceVideoGenerationCreateRequest& request) {
  auto body = build_newdance_video_request(request);
  if (!body) return std::unexpected(std::move(body.error()));
  auto base = session_gateway_base(context.store);
  if (!base) return std::unexpected(std::move(base.error()));
  const HttpClient client;
  auto address = base->join("v1/videos");
  if (!address) return std::unexpected(std::string(kNewdanceSubmitUrlInvalidPrefix) + address.error());
  if (auto relay = require_relay_path(*address); !relay) return std::unexpected(std::move(relay.error()));

  AmbientTask task;
  // Starts as an error so the post's result can be assigned inside the block below, where the
  // deadline lives.
  std::expected<VideoTaskReply, std::string> reply = std::unexpected(std::string());
  {
    // The deadline is bound to this ambient task's context, counts from the monotonic clock's
    // current reading and ends with the block, so it covers the post only.
    const ExchangeDeadline deadline(task.context(), context.clock,
                                    context.clock.monotonic_now() + context.limits.gateway_exchange);
    reply = post_newdance_video_task(context.gateway(), client, *address, std::move(*body));
  }
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->status >= 200 && reply->status <= 299) {
    auto id = extract_task_id(reply->body);
    // A 2xx reply without a recognizable id is still a failure.
    if (!id) return std::unexpected(std::string(kNewdanceCreateMissingId));
    return video_task_create_result(std::move(*id), request.model, request.ratio, request.resolution,
                                    request.duration);
  }
  // For a non-2xx reply, the provider's error message, or kNewdanceCreateFailed when none is
  // found, followed by the endpoint and model.
  return std::unexpected(extract_error_message(reply->body, kNewdanceCreateFailed) + "（endpoint=" +
                         address->href() + "，model=" + request.model + "）");
}

std::expected<std::string, std::string> download_newdance_content(const VideoContext& context, const Url& content,
                                                                  std::string_view task_id,
                                                                  std::string_view output_dir) {
  // Uses the context's own locks when it has them, otherwise the shared video_download_locks.
  VideoDownloadLocks& locks = context.download_locks ? *context.download_locks : video_download_locks();
  // Prepares the target for this task id under output_dir; its final path is checked and filled
  // below.
  auto target = save_downloaded_video(locks, output_dir, task_id);
  if (!target) return std::unexpected(std::move(target.error()));
  // Only a finished video of the client's own: a planted link or hard link is fetched over.
  if (finished_video_at(target->final_path())) return path_text(target->final_path());

  const VideoDownloadLimits& limits = context.limits.download;
  // The connect timeout comes from the download limits, while the overall deadline, the header
  // timeout and the body cap are cleared. Past connecting, the time is then bounded by the stall
  // watch installed below.
  HttpOptions options = context.http;
  options.connect_timeout = limits.connect;
  options.deadline.reset();
  options.headers_timeout.reset();
  options.max_body_bytes.reset();
  // The session's credentials go on this GET only, not on a redirect's target.
  auto authorized = authorize_session_request(context.store, HttpClient{},
                                              HttpRequest{"GET", content.href(), {}, NoBody{}}, options);
  if (!authorized) return std::unexpected(std::move(authorized.error()));
  if (auto relay = require_relay_path(content); !relay) return std::unexpected(std::move(relay.error()));

  AmbientTask task;
  StallWatch stall(context.clock, limits.stall);
  // The guards stop at the task's stop condition; the stall watch joins it for this download only.
  std::optional<TaskContext::StopScope> stall_stop(task.context().push_stop([&stall] { return stall.expired(); }));
  // Restarted just before sending, so quiet time is counted from the request and not from the
  // setup above.
  stall.restart();
  auto sent = send_with_session_guard(std::move(*authorized));
  if (!sent) {
    return std::unexpected(std::string(kNewdanceContentFailedPrefix) + stalled_or(stall, sent.error()));
  }
  // Held in an optional so the session response can be released before a redirect is fetched.
  std::optional<SessionResponse> response(std::move(*sent));
  const int status = response->status();
  if (is_redirect(status)) {
    // Object storage behind the content route: followed as a plain download, never with the session's
    // credentials.
    if (const auto location = response->headers().get("location")) {
      // Location is resolved against the content address, so a relative location works. Only an
      // http or https result is followed; anything else falls through to the non-2xx error.
      auto next = content.join(*location);
      if (next && (next->scheme() == "http" || next->scheme() == "https")) {
        // The session response is closed and the stall stop scope is popped first, so the plain
        // fetch runs with neither of them.
        response.reset();
        stall_stop.reset();
        return fetch_video_into_target(context, *target, *next);
      }
    }
  }
  if (status < 200 || status > 299) {
    // Reads at most kErrorPreviewReadLimit bytes and decodes them lossily. A failed read quotes
    // empty text, and the quote is cut to kNewdanceContentPreviewChars.
    auto body = read_body_with_session_guard(std::move(*response), kErrorPreviewReadLimit);
    const std::string text = gateway_text::decode_utf8_lossy(body ? *body : std::string());
    return std::unexpected(std::string(kNewdanceContentHttpPrefix) +
                           http_status_text(static_cast<std::uint16_t>(status)) + " endpoint=" + content.href() +
                           " response=" + truncate_response_text(text, kNewdanceContentPreviewChars));
  }
  // Each chunk goes through read_chunk_with_session_guard and its result is passed on unchanged. A
  // read failure is prefixed and reported as a stall when the watch saw one.
  return stream_video_into_target(*target, limits, response->headers(), stall,
                                  [&](std::string& buffer) -> std::expected<bool, std::string> {
                                    auto got = read_chunk_with_session_guard(*response, buffer);
                                    if (!got) {
                                      return std::unexpected(std::string(kNewdanceContentReceivePrefix) +
                                                             stalled_or(stall, got.error()));
                                    }
                                    return *got;
                                  });
}

std::expected<json, std::string> query_newdance_video_task(const VideoContext& context,
                                                           const NewdanceVideoGenerationGetRequest& request) {
  // Credentials are checked before any network work.
  if (!has_page_credentials(request.access_token, request.user_id)) {
    return std::unexpected(std::string(kVideoCredentialsInvalid));
  }
  const std::string id(trim_unicode_white_space(request.task_id));
  if (!is_task_id(id)) return std::unexpected(std::string(kNewdanceTaskIdInvalid));
  auto base = session_gateway_base(context.store);
  if (!base) return std::unexpected(std::move(base.error()));
  const HttpClient client;
  // Only the first address built is used.
  auto addresses = build_newdance_task_url(*base, id);
  if (!addresses) return std::unexpected(std::move(addresses.error()));
  const Url& address = addresses->front();

  // A GET with no body, under the gateway exchange limit. Send and read failures get their own
  // prefixes.
  auto raw = relay_exchange(context, client, address, "GET", std::nullopt, context.limits.gateway_exchange,
                            {kNewdanceQuerySendFailedPrefix, kNewdanceQueryReadFailedPrefix});
  if (!raw) return std::unexpected(std::move(raw.error()));
  // Yields the reply document used below, or a failure text describing the HTTP error.
  auto reply = describe_provider_http_error(address.href(), raw->status, raw->header_summary, raw->body);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (raw->status < 200 || raw->status > 299) {
    return std::unexpected(extract_error_message(*reply, kNewdanceQueryFailed));
  }
  const VideoTaskState state = normalize_newdance_task_status(*reply);
  // Empty when the reply names no video address, which selects the content route below.
  const std::string video_url = find_newdance_video_url(*reply).value_or("");

  std::string local_file;
  json download_error = nullptr;
  // A download is tried only for a succeeded task.
  if (state.status == VideoTaskStatus::Succeeded) {
    std::expected<std::string, std::string> saved = std::unexpected(std::string());
    if (!video_url.empty()) {
      saved = download_generated_video(context, video_url, id, request.output_dir);
    } else {
      // The address is v1/videos/<id>/content under the gateway base. Failing to build it fails
      // the whole query, unlike a failed download.
      auto content = join_task_address(*base, "v1/videos/", id, "/content", kNewdanceContentUrlInvalidPrefix);
      if (!content) return std::unexpected(std::move(content.error()));
      saved = download_newdance_content(context, *content, id, request.output_dir);
    }
    // A download failure leaves localFilePath empty and puts its text in downloadError. On success
    // downloadError stays null.
    if (saved) {
      local_file = std::move(*saved);
    } else {
      download_error = std::move(saved.error());
    }
  }
  // The three fields are reported both at the top level and under "metadata".
  json metadata{{"resolution", reply_member(*reply, "resolution")},
                {"ratio", reply_member(*reply, "ratio")},
                {"duration", reply_member(*reply, "duration")}};
  json answer{{"id", id},
              {"status", video_task_status_word(state.status)},
              {"error", state.message},
              {"videoUrl", video_url},
              {"localFilePath", std::move(local_file)},
              {"downloadError", std::move(download_error)},
              {"resolution", metadata["resolution"]},
              {"ratio", metadata["ratio"]},
              {"duration", metadata["duration"]}};
  answer["metadata"] = std::move(metadata);
  return answer;
}

std::expected<json, std::string> create_newdance_video_generation_task(
    const VideoContext& context, const NewdanceVideoGenerationCreateRequest& request) {
  // The first lambda submits the task; the second turns the creation answer into the local task
  // record.
  return run_creation_in_session(
      context, [&] { return submit_newdance_video_task(context, request); },
      [&](const json& answer) { return newdance_created_task_fields(request, answer); });
}

std::expected<json, std::string> get_newdance_video_generation_task(const VideoContext& context,
                                                                    const NewdanceVideoGenerationGetRequest& request) {
  return run_in_session(context.store, [&] { return query_newdance_video_task(context, request); });
}

}  // namespace calvisk
