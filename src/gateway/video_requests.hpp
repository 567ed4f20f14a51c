#pragma once
// The video task creations as the pages send them. The command layer decodes them; the request
// builders here read them.
#include <cstdint>
#include <string>
#include <vector>

namespace calvisk {

// One reference medium of a newdance task.
struct NewdanceVideoAssetRequest {
  std::string kind;  // "image", "video" or "audio"
  std::string url;

  bool operator==(const NewdanceVideoAssetRequest&) const = default;
};

// A newdance (Seedance-family) task to create; also the core of a saved task's submission.
struct NewdanceVideoGenerationCreateRequest {
  std::string newapi_base_url;  // the page's copy; the gateway address comes from the session
  std::string access_token;  // the page's copy; checked for being non-blank only
  std::string user_id;
  std::string model;
  std::string prompt;
  std::string ratio;
  std::string resolution;
  std::uint64_t duration = 0;  // seconds
  bool generate_audio = false;
  bool watermark = false;
  std::int64_t seed = 0;  // -1 or >= 0, judged by the work
  std::vector<NewdanceVideoAssetRequest> assets;

  bool operator==(const NewdanceVideoGenerationCreateRequest&) const = default;
};

// One reference image of a Grok task; written back as {"url": ...}.
struct GrokVideoReferenceImage {
  std::string url;

  bool operator==(const GrokVideoReferenceImage&) const = default;
};

// A Grok Imagine video task to create.
struct GrokVideoGenerationCreateRequest {
  std::string newapi_base_url;  // the page's copy; the gateway address comes from the session
  std::string access_token;  // the page's copy; checked for being non-blank only
  std::string user_id;
  std::string model;
  std::string prompt;
  std::string ratio;
  std::string resolution;
  std::uint64_t duration = 0;  // seconds
  std::vector<GrokVideoReferenceImage> reference_images;

  bool operator==(const GrokVideoGenerationCreateRequest&) const = default;
};

// One reference medium of a provider video task.
struct VideoGenerationAssetRequest {
  std::string kind;
  std::string url;

  bool operator==(const VideoGenerationAssetRequest&) const = default;
};

// A video task on the provider's own task API, with the user's API key.
struct VideoGenerationCreateRequest {
  std::string api_base_url;
  std::string api_key;
  std::string model;
  std::string prompt;  // may be empty
  std::string ratio;
  std::string resolution;
  std::uint64_t duration = 0;  // seconds
  bool generate_audio = false;
  bool web_search = false;
  std::vector<VideoGenerationAssetRequest> assets;

  bool operator==(const VideoGenerationCreateRequest&) const = default;
};

}  // namespace calvisk
