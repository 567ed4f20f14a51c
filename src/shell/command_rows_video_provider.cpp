// The video workspace's direct calls: the provider's own task API, the provider credentials, the cloud
// asset catalogue, the reference relay upload and opening a saved video.
//   upload_video_reference_asset           Async  request (VideoReferenceUploadRequest)
//   create_video_generation_task           Async  request (VideoGenerationCreateRequest)
//   get_video_generation_task              Async  request (VideoGenerationGetRequest)
//   save_video_master_credentials          Sync   app; credentials (VideoMasterCredentials)
//   load_video_master_credentials          Sync   app
//   list_video_master_cloud_assets         Async  app; request (VideoMasterCloudCatalogRequest)
//   open_local_video_path                  Sync   request (OpenLocalVideoPathRequest)
// The credentials' two commands read and write one file and run on the keyed lanes in the order they were
// sent. Opening a video looks at the page's path off the main thread too (it may lie on a hung mount),
// then starts the desktop's program and answers without waiting for it.
#include <stdexcept>

#include "shell/command_rows.hpp"
#include "shell/request_records_video.hpp"
#include "video/cloud_catalog.hpp"
#include "video/open_local_video.hpp"
#include "video/provider_task_api.hpp"
#include "video/reference_relay.hpp"
#include "video/local_task_store.hpp"
#include "video/video_credentials.hpp"
#include "video/video_download.hpp"
#include "video/video_provider_settings.hpp"

namespace calvisk {

namespace {

using nlohmann::json;
using namespace rows;

using Answer = CommandResult::value_type;

template <class T>
T& installed(T* service, const char* what) {
  if (!service) throw std::logic_error(std::string("the client was started without ") + what);
  return *service;
}

const VideoProviderSettings& settings(const CommandContext& c) {
  return c.services.video_provider ? *c.services.video_provider : default_video_provider_settings();
}

VideoCredentialsStore credentials(const CommandContext& c) {
  return {installed(c.services.folders, "its folders"), installed(c.services.protection, "its data protection")};
}

template <class T>
CommandResult answer(std::expected<T, std::string> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return Answer(std::move(*result));
}

// The finished video is saved by the workspace's one download, with its lock map; it sends no credential,
// so no session is needed, only the transfer settings of the provider's calls.
FinishedVideoDownload finished_video_download(const CommandContext& c) {
  return [&c](std::string_view address, std::string_view output_dir,
              std::string_view task_id) -> std::expected<std::string, std::string> {
    if (c.services.session == nullptr || c.services.folders == nullptr) {
      return std::unexpected(std::string(kAppNotReady));
    }
    VideoContext context{*c.services.session, *c.services.folders};
    context.provider = c.services.video_provider;
    context.http = context.provider_settings().http;
    return download_generated_video(context, address, task_id, output_dir);
  };
}

CommandResult upload_video_reference_asset_row(const CommandContext& c, const Args& args) {
  return then(read_video_reference_upload_request_arg(c.command, "request", args),
              [&](VideoReferenceUploadRequest request) {
                return upload_reference_to_relay(std::move(request), settings(c));
              });
}

CommandResult create_video_generation_task_row(const CommandContext& c, const Args& args) {
  return then(read_video_generation_create_request_arg(c.command, "request", args),
              [&](const VideoGenerationCreateRequest& request) {
                return create_video_generation_task(settings(c), request);
              });
}

CommandResult get_video_generation_task_row(const CommandContext& c, const Args& args) {
  return then(read_video_generation_get_request_arg(c.command, "request", args),
              [&](const VideoGenerationGetRequest& request) {
                return query_video_generation_task(settings(c), request, finished_video_download(c));
              });
}

CommandResult save_video_master_credentials_row(const CommandContext& c, const Args& args) {
  return then(read_video_master_credentials_arg(c.command, "credentials", args),
              [&](const VideoMasterCredentials& given) { return save_video_credentials(credentials(c), given); });
}

CommandResult load_video_master_credentials_row(const CommandContext& c, const Args&) {
  return load_video_credentials(credentials(c));
}

CommandResult list_video_master_cloud_assets_row(const CommandContext& c, const Args& args) {
  return then(read_video_master_cloud_catalog_request_arg(c.command, "request", args),
              [&](const VideoMasterCloudCatalogRequest& request) {
                return answer(list_cloud_assets(credentials(c), settings(c), request));
              });
}

CommandResult open_local_video_path_row(const CommandContext& c, const Args& args) {
  return then(read_open_local_video_path_request_arg(c.command, "request", args),
              [&](const OpenLocalVideoPathRequest& request) {
                return open_local_video(installed(c.services.opener, "its opener"), request);
              });
}

std::string credentials_order(const Args&) { return "video provider credentials"; }

}  // namespace

std::vector<CommandRow> video_provider_command_rows() {
  using enum CommandKind;
  using enum CommandThread;
  using enum CommandSession;
  return {
      answer_only({"upload_video_reference_asset", Async, upload_video_reference_asset_row}),
      {"create_video_generation_task", Async, create_video_generation_task_row},
      {"get_video_generation_task", Async, get_video_generation_task_row},
      {"save_video_master_credentials", Sync, save_video_master_credentials_row, Free, Lane, credentials_order},
      answer_only({"load_video_master_credentials", Sync, load_video_master_credentials_row, Free, Lane, credentials_order}),
      answer_only({"list_video_master_cloud_assets", Async, list_video_master_cloud_assets_row}),
      {"open_local_video_path", Sync, open_local_video_path_row, Free, Lane},
  };
}

}  // namespace calvisk
