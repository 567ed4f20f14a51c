#pragma once
// Requests of the video commands that reach the provider and the desktop directly: the reference upload
// to the image relay, the query of a task on the provider's own API, the stored provider credentials,
// the cloud catalogue listing and opening a saved video. The command layer decodes them; the video
// workspace reads them. (The provider task creation lives with its builder in gateway/video_requests.hpp.)
#include <optional>
#include <string>

namespace calvisk {

// One reference file to relay to the image host.
struct VideoReferenceUploadRequest {
  std::string base_url;
  std::string upload_code;  // may be empty
  std::string data_url;
  std::string file_name;

  bool operator==(const VideoReferenceUploadRequest&) const = default;
};

// Query of one provider video task.
struct VideoGenerationGetRequest {
  std::string api_base_url;
  std::string api_key;
  std::string task_id;
  std::string output_dir;

  bool operator==(const VideoGenerationGetRequest&) const = default;
};

// The user's provider credentials; every key required, the two access keys may be empty.
struct VideoMasterCredentials {
  std::string api_key;
  std::string access_key_id;
  std::string secret_access_key;
  std::string project_name;

  bool operator==(const VideoMasterCredentials&) const = default;
};

// Listing of the provider's cloud assets.
struct VideoMasterCloudCatalogRequest {
  std::optional<std::string> group_type;  // "AIGC" or "LivenessFace"; none lists both

  bool operator==(const VideoMasterCloudCatalogRequest&) const = default;
};

// A saved video to open, or to show in its folder.
struct OpenLocalVideoPathRequest {
  std::string path;
  bool folder = false;  // true: show the folder

  bool operator==(const OpenLocalVideoPathRequest&) const = default;
};

}  // namespace calvisk
