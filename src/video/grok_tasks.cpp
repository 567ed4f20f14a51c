/*
 * Creates and queries Grok video tasks through the session's gateway. Submission builds the
 * request body and posts it to v1/videos/generations; after a 404 or 405 it posts once more to
 * v1/videos, then turns a 2xx reply's task id into the creation result. A query checks the page
 * credentials and the trimmed task id, fetches v1/videos/<id>, reads the status and video address,
 * and downloads a succeeded video. Both command entry points run inside a session, and creation
 * goes through run_creation_in_session so that a withdrawn answer leaves a local record.
 */
#include "video/grok_tasks.hpp"

#include "core/unicode.hpp"
#include "gateway/gateway_address.hpp"
#include "gateway/gateway_post.hpp"
#include "gateway/provider_reply_helpers.hpp"
#include "gateway/provider_response_parsing.hpp"
#include "gateway/video_request_builders.hpp"
#include "session/guarded_request.hpp"
#include "session/session_scope.hpp"
#include "session/session_store.hpp"
#include "video/created_task_keeper.hpp"
#include "video/relay_exchange.hpp"
#include "video/video_download.hpp"
#include "video/video_task_common.hpp"

namespace calvisk {
namespace {

using nlohmann::json;

// Refuses an address that is not a relay path before anything is sent. The deadline is the
// monotonic clock now plus the gateway exchange limit, and it lives only until the post returns.
std::expected<VideoTaskReply, std::string> post(const VideoContext& context, const HttpClient& client,
                                                const Url& address, const json& body) {
  if (auto relay = require_relay_path(address); !relay) return std::unexpected(std::move(relay.error()));
  AmbientTask task;
  const ExchangeDeadline deadline(task.context(), context.clock,
                                  context.clock.monotonic_now() + context.limits.gateway_exchange);
  return post_grok_video_task(context.gateway(), client, address, body);
}

}  // namespace

std::expected<json, std::string> submit_grok_video_task(const VideoContext& context,
                                                        const GrokVideoGenerationCreateRequest& request) {
  auto body = build_grok_video_request(request);
  if (!body) return std::unexpected(std::move(body.error()));
  auto base = session_gateway_base(context.store);
  if (!base) return std::unexpected(std::move(base.error()));
  const HttpClient client;
  // A join failure is reported with the submit prefix, so the page can tell it apart from a failed
  // compatible address.
  auto address = base->join("v1/videos/generations");
  if (!address) return std::unexpected(std::string(kGrokSubmitUrlInvalidPrefix) + address.error());
  auto reply = post(context, client, *address, *body);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // The same body goes to the second address. The second reply replaces the first, whatever its
  // status, and no third attempt follows.
  if (reply->status == 404 || reply->status == 405) {
    // Gateways that do not know the first route take the same request at the compatible one, once.
    auto compat = base->join("v1/videos");
    if (!compat) return std::unexpected(std::string(kGrokCompatUrlInvalidPrefix) + compat.error());
    reply = post(context, client, *compat, *body);
    if (!reply) return std::unexpected(std::move(reply.error()));
  }
  // A 2xx reply without a task id is an error and never a success.
  if (reply->status >= 200 && reply->status <= 299) {
    auto id = extract_task_id(reply->body);
    if (!id) return std::unexpected(std::string(kGrokCreateMissingId));
    // The result carries the extracted id together with the request's model, ratio, resolution and
    // duration, not values read from the reply.
    return video_task_create_result(std::move(*id), request.model, request.ratio, request.resolution,
                                    request.duration);
  }
  // Any other status yields the reply's own error text, or the generic creation failure when the
  // reply has none.
  return std::unexpected(extract_error_message(reply->body, kGrokCreateFailed));
}

std::expected<json, std::string> query_grok_video_task(const VideoContext& context,
                                                       const GrokVideoGenerationGetRequest& request) {
  // Credentials are checked before any address is built or any request is sent.
  if (!has_page_credentials(request.access_token, request.user_id)) {
    return std::unexpected(std::string(kVideoCredentialsInvalid));
  }
  // Trimmed of Unicode white space before validation, so " abc " is checked, fetched and reported
  // as "abc".
  const std::string id(trim_unicode_white_space(request.task_id));
  if (!is_task_id(id)) return std::unexpected(std::string(kGrokTaskIdInvalid));
  auto base = session_gateway_base(context.store);
  if (!base) return std::unexpected(std::move(base.error()));
  auto address = join_task_address(*base, "v1/videos/", id, "", kGrokQueryUrlInvalidPrefix);
  if (!address) return std::unexpected(std::move(address.error()));
  const HttpClient client;

  auto raw = relay_exchange(context, client, *address, "GET", std::nullopt, context.limits.gateway_exchange,
                            {kGrokQuerySendFailedPrefix, kGrokQueryReadFailedPrefix});
  if (!raw) return std::unexpected(std::move(raw.error()));
  auto reply = describe_provider_http_error(address->href(), raw->status, raw->header_summary, raw->body);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // The status is tested only after the reply has been described without error, so a describe
  // failure takes precedence over a non-2xx status.
  if (raw->status < 200 || raw->status > 299) return std::unexpected(extract_error_message(*reply, kGrokQueryFailed));
  const VideoTaskState state = extract_grok_task_status(*reply);
  // A reply without a video address gives an empty string, which also skips the download below.
  const std::string video_url = extract_grok_video_url(*reply).value_or("");

  std::string local_file;
  // Stays JSON null unless a download was attempted and failed. A failed download does not fail
  // the query; it returns alongside the remote address.
  json download_error = nullptr;
  if (state.status == VideoTaskStatus::Succeeded && !video_url.empty()) {
    auto saved = download_generated_video(context, video_url, id, request.output_dir);
    if (saved) {
      local_file = std::move(*saved);
    } else {
      download_error = std::move(saved.error());
    }
  }
  return json{{"id", id},
              {"status", video_task_status_word(state.status)},
              {"error", state.message},
              {"videoUrl", video_url},
              {"localFilePath", std::move(local_file)},
              {"downloadError", std::move(download_error)}};
}

std::expected<json, std::string> create_grok_video_generation_task(const VideoContext& context,
                                                                   const GrokVideoGenerationCreateRequest& request) {
  return run_creation_in_session(
      context, [&] { return submit_grok_video_task(context, request); },
      [&](const json& answer) {
        // Only the number of reference images is recorded, one {"kind":"image"} entry each, not
        // their addresses.
        json assets = json::array();
        for (std::size_t i = 0; i < request.reference_images.size(); ++i) assets.push_back({{"kind", "image"}});
        // The task id comes from the creation answer's "id" and is empty when the answer has none.
        return json{{"taskId", answer.value("id", "")},
                    {"model", request.model},
                    {"prompt", request.prompt},
                    {"ratio", request.ratio},
                    {"resolution", request.resolution},
                    {"duration", request.duration},
                    {"assets", std::move(assets)}};
      });
}

std::expected<json, std::string> get_grok_video_generation_task(const VideoContext& context,
                                                                const GrokVideoGenerationGetRequest& request) {
  // Queries run in a session without the withdrawn-answer keeping that creation uses.
  return run_in_session(context.store, [&] { return query_grok_video_task(context, request); });
}

}  // namespace calvisk
