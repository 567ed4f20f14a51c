// The video workspace.
// Rows to add (kind; arguments in reading order):
//   create_newdance_video_generation_task  Async  request (NewdanceVideoGenerationCreateRequest)
//   get_newdance_video_generation_task     Async  request (NewdanceVideoGenerationGetRequest)
//   submit_saved_seedance_task             Async  request (json)
//   create_grok_video_generation_task      Async  request (GrokVideoGenerationCreateRequest)
//   get_grok_video_generation_task         Async  request (GrokVideoGenerationGetRequest)
//   create_h3_video_generation_task        Async  request (H3VideoGenerationCreateRequest)
//   get_h3_video_generation_task           Async  request (H3VideoGenerationGetRequest)
//   upload_video_reference_asset           Async  request (VideoReferenceUploadRequest)
//   create_video_generation_task           Async  request (VideoGenerationCreateRequest)
//   get_video_generation_task              Async  request (VideoGenerationGetRequest)
//   video_local_tasks                      Async  request (json)
//   save_video_master_credentials          Sync   app; credentials (VideoMasterCredentials)
//   load_video_master_credentials          Sync   app
//   list_video_master_cloud_assets         Async  app; request (VideoMasterCloudCatalogRequest)
//   open_local_video_path                  Sync   request (OpenLocalVideoPathRequest)
#include "shell/command_rows.hpp"

namespace calvisk {

std::vector<CommandRow> video_command_rows() { return {}; }

}  // namespace calvisk
