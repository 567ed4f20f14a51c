#pragma once
// The video task commands' requests as the pages send them: the newdance and Grok queries and the H3
// creation and query. The command layer decodes them; the video workspace reads them. (The newdance and
// Grok creations live with their request builders in gateway/video_requests.hpp.)
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace calvisk {

// Query of one newdance task.
struct NewdanceVideoGenerationGetRequest {
  std::string newapi_base_url;  // the page's copy; the gateway address comes from the session
  std::string access_token;     // the page's copy; checked for being non-blank only
  std::string user_id;
  std::string task_id;
  std::string output_dir;

  bool operator==(const NewdanceVideoGenerationGetRequest&) const = default;
};

// Query of one Grok task.
struct GrokVideoGenerationGetRequest {
  std::string newapi_base_url;  // the page's copy; the gateway address comes from the session
  std::string access_token;     // the page's copy; checked for being non-blank only
  std::string user_id;
  std::string task_id;
  std::string output_dir;

  bool operator==(const GrokVideoGenerationGetRequest&) const = default;
};

// One reference medium of an H3 task.
struct H3VideoAssetRequest {
  std::string kind;
  std::string url;
  std::optional<std::string> role;  // none: "reference_" + kind

  bool operator==(const H3VideoAssetRequest&) const = default;
};

// A MiniMax H3 video task to create.
struct H3VideoGenerationCreateRequest {
  std::string model;
  std::string prompt;
  std::string mode;
  std::string ratio;
  std::string resolution;
  std::uint64_t duration = 0;  // seconds
  std::vector<H3VideoAssetRequest> assets;  // cannot be left off in the array form: outputDir follows
  std::string output_dir;

  bool operator==(const H3VideoGenerationCreateRequest&) const = default;
};

// Query of one H3 task.
struct H3VideoGenerationGetRequest {
  std::string task_id;
  std::string output_dir;

  bool operator==(const H3VideoGenerationGetRequest&) const = default;
};

}  // namespace calvisk
