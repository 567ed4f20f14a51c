/*
 * Creates MiniMax-H3 video tasks through the current session's relay gateway and polls them,
 * saving a finished video into the request's output folder. A creation checks the output folder,
 * builds the body with build_h3_create_payload, resolves the relay base from the session, POSTs to
 * "v2/video_generation" and takes the task id from the reply. A query checks the id, GETs
 * "v2/query/video_generation/<id>", normalises the status and downloads the video once the task
 * has succeeded. Both commands run their work inside a session scope, and a creation also
 * describes the local record to keep for its task.
 */
#include "video/h3_tasks.hpp"

#include <filesystem>
#include <system_error>

#include "core/unicode.hpp"
#include "session/session_scope.hpp"
#include "session/session_store.hpp"
#include "video/created_task_keeper.hpp"
#include "video/h3_gateway.hpp"
#include "video/h3_payload.hpp"
#include "video/video_download.hpp"
#include "video/video_task_common.hpp"

namespace calvisk {
namespace {

using nlohmann::json;

// A reply counts as accepted only with a 2xx status. A body that is not an object (null, an array,
// a string) is accepted as it is; an object is refused when it holds "success": false or "type":
// "error". For example, 200 with {"success":false} is refused, while 204 with a null body is
// accepted.
bool accepted(const H3Reply& reply) {
  if (reply.status < 200 || reply.status > 299) return false;
  if (!reply.body.is_object()) return true;
  const auto success = reply.body.find("success");
  if (success != reply.body.end() && success->is_boolean() && !success->get<bool>()) return false;
  const auto type = reply.body.find("type");
  return !(type != reply.body.end() && type->is_string() && type->get_ref<const std::string&>() == "error");
}

// A failure to read the current gateway session is returned before the gateway address is checked
// at all.
std::expected<Url, std::string> relay_base(const VideoContext& context) {
  auto session = current_gateway_session(context.store);
  if (!session) return std::unexpected(std::move(session.error()));
  return validate_h3_gateway_url(session->gateway_base_url);
}

}  // namespace

std::expected<json, std::string> submit_h3_video_task(const VideoContext& context,
                                                      const H3VideoGenerationCreateRequest& request) {
  // The error_code overload keeps a filesystem failure from throwing; it then counts as a missing
  // folder. The folder is checked before any body is built or any request sent, so no task is
  // created whose video has nowhere to be saved.
  std::error_code error;
  const std::filesystem::path folder{std::string(trim_unicode_white_space(request.output_dir))};
  if (folder.empty() || !std::filesystem::is_directory(folder, error)) {
    return std::unexpected(std::string(kH3OutputDirMissing));
  }
  auto payload = build_h3_create_payload(request);
  if (!payload) return std::unexpected(std::move(payload.error()));
  auto base = relay_base(context);
  if (!base) return std::unexpected(std::move(base.error()));
  // A join failure's own text is appended to kH3CreateUrlInvalidPrefix.
  auto address = base->join("v2/video_generation");
  if (!address) return std::unexpected(std::string(kH3CreateUrlInvalidPrefix) + address.error());
  const HttpClient client;
  auto reply = send_h3_request(context, client, *address, "POST", std::move(*payload));
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (!accepted(*reply)) return std::unexpected(extract_h3_error_message(reply->body, kH3CreateFailed));
  auto id = extract_h3_task_id(reply->body);
  if (!id) return std::unexpected(std::string(kH3CreateMissingId));
  // The result echoes the request's ratio, resolution and duration, not values taken from the
  // reply.
  return video_task_create_result(std::move(*id), kH3Model, request.ratio, request.resolution, request.duration);
}

std::expected<json, std::string> query_h3_video_task(const VideoContext& context,
                                                     const H3VideoGenerationGetRequest& request) {
  // The id is trimmed and must pass is_task_id with at most kH3TaskIdMaxChars (128) before any
  // address is built or request sent.
  const std::string id(trim_unicode_white_space(request.task_id));
  if (!is_task_id(id, kH3TaskIdMaxChars)) return std::unexpected(std::string(kH3TaskIdInvalid));
  auto base = relay_base(context);
  if (!base) return std::unexpected(std::move(base.error()));
  auto address = join_task_address(*base, "v2/query/video_generation/", id, "", kH3QueryUrlInvalidPrefix);
  if (!address) return std::unexpected(std::move(address.error()));
  const HttpClient client;
  auto reply = send_h3_request(context, client, *address, "GET", std::nullopt);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (!accepted(*reply)) return std::unexpected(extract_h3_error_message(reply->body, kH3QueryFailed));

  VideoTaskState state = normalize_task_status(reply->body);
  // A reply without a video address yields an empty string here; a succeeded task with an empty
  // address fails the query instead of reporting success with nothing to download.
  const std::string video_url = find_h3_video_url(reply->body).value_or("");
  if (state.status == VideoTaskStatus::Succeeded && video_url.empty()) {
    return std::unexpected(std::string(kH3SucceededWithoutUrl));
  }
  // A message the provider gave is kept; the default texts fill in only for a cancelled or failed
  // task that came without one.
  if (state.message.empty()) {
    if (state.status == VideoTaskStatus::Cancelled) state.message = kH3TaskCancelled;
    if (state.status == VideoTaskStatus::Failed) state.message = kH3TaskFailed;
  }
  std::string local_file;
  // Only a succeeded task is downloaded. A save failure returns its error instead of the status,
  // so a caller never sees a success without a local file.
  if (state.status == VideoTaskStatus::Succeeded) {
    auto saved = download_generated_video(context, video_url, id, request.output_dir);
    if (!saved) return std::unexpected(std::move(saved.error()));
    local_file = std::move(*saved);
  }
  return json{{"id", id},
              {"status", video_task_status_word(state.status)},
              {"error", std::move(state.message)},
              {"videoUrl", video_url},
              {"localFilePath", std::move(local_file)},
              {"model", kH3Model}};
}

// The second callback turns the submit answer into the local record kept for the task.
// answer.value("id", "") gives an empty taskId when the answer has no id. Assets keep only their
// kind, so no reference address is recorded.
std::expected<json, std::string> create_h3_video_generation_task(const VideoContext& context,
                                                                 const H3VideoGenerationCreateRequest& request) {
  return run_creation_in_session(
      context, [&] { return submit_h3_video_task(context, request); },
      [&](const json& answer) {
        json assets = json::array();
        for (const auto& asset : request.assets) assets.push_back({{"kind", asset.kind}});
        return json{{"taskId", answer.value("id", "")},
                    {"model", std::string(kH3Model)},
                    {"prompt", request.prompt},
                    {"ratio", request.ratio},
                    {"resolution", request.resolution},
                    {"duration", request.duration},
                    {"outputDir", request.output_dir},
                    {"assets", std::move(assets)}};
      });
}

std::expected<json, std::string> get_h3_video_generation_task(const VideoContext& context,
                                                              const H3VideoGenerationGetRequest& request) {
  // Queries run inside the session scope, like creation, but without a local record.
  return run_in_session(context.store, [&] { return query_h3_video_task(context, request); });
}

}  // namespace calvisk
