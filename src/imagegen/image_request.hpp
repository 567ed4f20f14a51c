#pragma once
// The image request as the pages send it ("request" of client_generate_image): which members are read,
// where (the top level, some falling back to the provider body under "body"), what is accepted and the
// defaults. The gateway address and the credentials never come from here: they are the session's.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace calvisk {

inline constexpr std::size_t kProgressIdCharLimit = 128;

struct ImageGenerationParams {
  nlohmann::json body;        // a copy of the request's provider body
  std::string provider;       // ASCII lower-cased; "auto" by default
  std::string endpoint_type;  // ASCII lower-cased; "image" by default
  std::string model;          // untrimmed
  std::string prompt;
  std::string aspect_ratio;
  std::string resolution;
  std::uint64_t image_count = 1;  // not limited here; 0 is handed on
  std::string quality;
  std::string output_format;
  std::optional<std::string> output_dir;
  std::optional<std::string> project_name;
  bool verbatim_prompt = false;
};

// Reads the members in table order; the first failure is the answer ("生成参数不能为空", "生成模型不能为空").
std::expected<ImageGenerationParams, std::string> read_image_generation_request(const nlohmann::json& request);

// The mode of the timing log: a top-level "model" decides whenever it is present (a text as it is, any
// other value "unknown"); only without it does the body's "model" decide, by the same rule.
std::string timing_mode_of(const nlohmann::json& request);

// The top-level "progress_id" text cut to 128 characters; empty when absent or not a text.
std::string progress_id_of(const nlohmann::json& request);

}  // namespace calvisk
