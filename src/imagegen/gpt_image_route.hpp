#pragma once
// The OpenAI image kind ("gpt-image" models): with reference images one multipart edit to
// "/v1/images/edits", read here, with an opt-in diagnostic when it fails; without them one JSON
// generation to "/v1/images/generations". Either sends exactly one request and never repeats it.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/request_image.hpp"
#include "imagegen/route_context.hpp"

namespace calvisk {

struct GptImageInputs {
  std::string_view model;
  std::string_view prompt;
  std::string_view aspect_ratio;
  std::string_view resolution;
  std::string_view quality;
  std::string_view output_format;
  const std::vector<RequestImage>& images;
  std::uint64_t image_count;
};

// "image" when the lower-cased base address holds the own gateway's domain, else "image[]".
std::string gpt_image_file_field(std::string_view base, std::string_view own_gateway_domain);

// The route result {success, data, endpoint, providerModel, requestMode[, multipartImageField]}, or the
// failure text.
std::expected<nlohmann::json, std::string> request_gpt_image(const RouteContext& route, const GptImageInputs& inputs);

}  // namespace calvisk
