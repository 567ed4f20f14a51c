// The video workspace.
// Rows (kind; arguments in reading order):
//   create_newdance_video_generation_task  Async  request (NewdanceVideoGenerationCreateRequest)
//   get_newdance_video_generation_task     Async  request (NewdanceVideoGenerationGetRequest)
//   submit_saved_seedance_task             Async  request (json; read as a NewdanceVideoGenerationCreateRequest
//                                                 plus "localTask" by the body)
//   create_grok_video_generation_task      Async  request (GrokVideoGenerationCreateRequest)
//   get_grok_video_generation_task         Async  request (GrokVideoGenerationGetRequest)
//   create_h3_video_generation_task        Async  request (H3VideoGenerationCreateRequest)
//   get_h3_video_generation_task           Async  request (H3VideoGenerationGetRequest)
//   video_local_tasks                      Async  request (json); actions list, save, delete, cacheReference,
//                                                 uploadReference
// The provider's own task API, its credentials and catalogue, the relay upload and opening a saved video
// are in command_rows_video_provider.cpp.
#include "shell/command_rows.hpp"
#include "shell/request_records_video.hpp"
#include "video/grok_tasks.hpp"
#include "video/h3_tasks.hpp"
#include "video/local_task_actions.hpp"
#include "video/newdance_tasks.hpp"
#include "video/saved_task_submission.hpp"

namespace calvisk {

namespace {

using nlohmann::json;
using namespace rows;

// The context of one call: the session store and the folders of the application.
template <class Body>
CommandResult with_video(const CommandContext& c, Body&& body) {
  if (c.services.session == nullptr || c.services.folders == nullptr) {
    return std::unexpected(std::string(kAppNotReady));
  }
  VideoContext context{*c.services.session, *c.services.folders};
  context.provider = c.services.video_provider;
  return std::forward<Body>(body)(context);
}

CommandResult create_newdance_row(const CommandContext& c, const Args& args) {
  return then(read_newdance_video_generation_create_request_arg(c.command, "request", args),
              [&](const NewdanceVideoGenerationCreateRequest& request) {
                return with_video(c, [&](const VideoContext& v) { return create_newdance_video_generation_task(v, request); });
              });
}

CommandResult get_newdance_row(const CommandContext& c, const Args& args) {
  return then(read_newdance_video_generation_get_request_arg(c.command, "request", args),
              [&](const NewdanceVideoGenerationGetRequest& request) {
                return with_video(c, [&](const VideoContext& v) { return get_newdance_video_generation_task(v, request); });
              });
}

CommandResult submit_saved_seedance_row(const CommandContext& c, const Args& args) {
  return then(read_json_arg(c.command, "request", args), [&](const json& request) {
    // The body reports a request that does not read as a creation in its own words, after the scope.
    auto decoded = decode_record<NewdanceVideoGenerationCreateRequest>(request);
    const std::optional<NewdanceVideoGenerationCreateRequest> creation =
        decoded ? std::optional(std::move(*decoded)) : std::nullopt;
    return with_video(c, [&](const VideoContext& v) { return submit_saved_seedance_task(v, request, creation); });
  });
}

CommandResult create_grok_row(const CommandContext& c, const Args& args) {
  return then(read_grok_video_generation_create_request_arg(c.command, "request", args),
              [&](const GrokVideoGenerationCreateRequest& request) {
                return with_video(c, [&](const VideoContext& v) { return create_grok_video_generation_task(v, request); });
              });
}

CommandResult get_grok_row(const CommandContext& c, const Args& args) {
  return then(read_grok_video_generation_get_request_arg(c.command, "request", args),
              [&](const GrokVideoGenerationGetRequest& request) {
                return with_video(c, [&](const VideoContext& v) { return get_grok_video_generation_task(v, request); });
              });
}

CommandResult create_h3_row(const CommandContext& c, const Args& args) {
  return then(read_h3_video_generation_create_request_arg(c.command, "request", args),
              [&](const H3VideoGenerationCreateRequest& request) {
                return with_video(c, [&](const VideoContext& v) { return create_h3_video_generation_task(v, request); });
              });
}

CommandResult get_h3_row(const CommandContext& c, const Args& args) {
  return then(read_h3_video_generation_get_request_arg(c.command, "request", args),
              [&](const H3VideoGenerationGetRequest& request) {
                return with_video(c, [&](const VideoContext& v) { return get_h3_video_generation_task(v, request); });
              });
}

CommandResult video_local_tasks_row(const CommandContext& c, const Args& args) {
  return then(read_json_arg(c.command, "request", args), [&](json request) {
    return with_video(c, [&](const VideoContext& v) { return video_local_tasks(v, std::move(request)); });
  });
}

}  // namespace

std::vector<CommandRow> video_command_rows() {
  using enum CommandKind;
  using enum CommandSession;
  return {
      {"create_newdance_video_generation_task", Async, create_newdance_row, Bound},
      {"get_newdance_video_generation_task", Async, get_newdance_row, Bound},
      {"submit_saved_seedance_task", Async, submit_saved_seedance_row, Bound},
      {"create_grok_video_generation_task", Async, create_grok_row, Bound},
      {"get_grok_video_generation_task", Async, get_grok_row, Bound},
      {"create_h3_video_generation_task", Async, create_h3_row, Bound},
      {"get_h3_video_generation_task", Async, get_h3_row, Bound},
      {"video_local_tasks", Async, video_local_tasks_row, Bound},
  };
}

}  // namespace calvisk
