#pragma once
// What the video request builders read of a create request. The command records themselves belong to
// the command layer, which sits above this library; it copies these fields across (same names).
#include <cstdint>
#include <string>
#include <vector>

namespace calvisk {

// One reference medium: kind "image", "video" or "audio", and its address.
struct VideoAssetInput {
  std::string kind;
  std::string url;
};

struct GrokVideoTaskInput {
  std::string access_token;  // checked for being non-blank only
  std::string user_id;       // checked for being non-blank only
  std::string model;
  std::string prompt;
  std::string ratio;
  std::string resolution;
  std::uint64_t duration = 0;               // seconds
  std::vector<std::string> reference_urls;  // the reference images' url fields, in order
};

// The provider's own task API, reached with the user's API key.
struct YundanceVideoTaskInput {
  std::string api_key;
  std::string model;
  std::string prompt;
  std::string ratio;
  std::string resolution;
  std::uint64_t duration = 0;  // seconds
  bool generate_audio = false;
  bool web_search = false;
  std::vector<VideoAssetInput> assets;
};

struct NewdanceVideoTaskInput {
  std::string access_token;  // checked for being non-blank only
  std::string user_id;       // checked for being non-blank only
  std::string model;
  std::string prompt;
  std::string ratio;
  std::string resolution;
  std::uint64_t duration = 0;  // seconds
  bool generate_audio = false;
  bool watermark = false;
  std::int64_t seed = -1;
  std::vector<VideoAssetInput> assets;
};

}  // namespace calvisk
