#pragma once
// Carries one read image request to the gateway through the route its provider and endpoint type
// choose (Google, gpt-image, Seedream, Grok or the generic images path), then hands the route's result
// to the extraction. Only the Seedream route ever sends a second request, and only on its fallback.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/request_image.hpp"
#include "imagegen/image_request.hpp"
#include "imagegen/reference_images.hpp"
#include "imagegen/route_context.hpp"

namespace calvisk {

inline constexpr std::string_view kGeminiEndpointLabel = "/v1beta/models/:generateContent";

enum class ImageRoute { Google, GptImage, Seedream, Grok, Generic };

// The route of a provider and an endpoint type, both already lower-cased; the model plays no part.
ImageRoute choose_image_route(std::string_view provider, std::string_view endpoint_type);

// The Google route's text part: the prompt alone when verbatim, else the prompt with the ratio and
// tier instruction.
std::string gemini_text_part(std::string_view prompt, std::string_view aspect_ratio, std::string_view tier,
                             bool verbatim);

// What the route of a request sends of its reference images.
ReferenceUse reference_use_of(ImageRoute route);

// The answer of the extraction, or the first failure. Failure texts never quote the access token. The
// images are the dispatch's own: a route may move their text into its body.
std::expected<nlohmann::json, std::string> dispatch_image_generation(const RouteContext& route,
                                                                     const ImageGenerationParams& params,
                                                                     std::vector<RequestImage> images,
                                                                     const nlohmann::json& request);

}  // namespace calvisk
