#pragma once
// The Seedream route: its body asks for one image, so one request is sent per image asked for (up to
// four), one after another, each with the same body. It starts on the provider's native path only when
// the gateway address itself ends in "/api/v3"; when the gateway answers that the native path does not
// exist (404 "Invalid URL"), it switches to the compatible path once, for that request and all later
// ones. A failure after a success keeps the images already made and becomes the one warning.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/request_image.hpp"
#include "imagegen/route_context.hpp"

namespace calvisk {

inline constexpr std::string_view kSeedreamNativePath = "/api/v3/images/generations";

struct SeedreamInputs {
  std::string_view model;
  std::string_view prompt;
  std::string_view aspect_ratio;
  std::string_view resolution;
  std::uint64_t image_count;
  const std::vector<RequestImage>& images;
};

// Trimmed, trailing "/" removed, ASCII lower-cased: ends with "/api/v3".
bool base_url_ends_with_api_v3(std::string_view base);

// The failure of a native request says the path does not exist: the lower-cased text holds
// "endpoint=/api/v3/images/generations", "status=404" and "invalid url".
bool seedream_not_found_hint(std::string_view failure);

std::expected<nlohmann::json, std::string> request_seedream_images(const RouteContext& route,
                                                                   const SeedreamInputs& inputs);

}  // namespace calvisk
