/*
 * Picks an image route from the provider and endpoint type, sends the request on that route, and
 * turns a successful result into saved images and the page's answer. choose_image_route makes the
 * choice and run_route calls the matching request function. Each request function wraps the
 * gateway's reply under "data", together with the endpoint and mode it used.
 * dispatch_image_generation is the entry point: it records timing marks around the request, drops
 * the reference images once they are sent, builds the save target from the raw request and passes
 * the result to extract_and_save_images. Failures from the route or the extraction leave only
 * after the session's access token is redacted.
 */
#include "imagegen/route_dispatch.hpp"

#include "core/unicode.hpp"
#include "gateway/gateway_address.hpp"
#include "gateway/gateway_post.hpp"
#include "gateway/gateway_text.hpp"
#include "gateway/image_request_builders.hpp"
#include "gateway/model_ids.hpp"
#include "imagegen/generation_timing.hpp"
#include "imagegen/gpt_image_route.hpp"
#include "imagegen/result_extraction.hpp"
#include "imagegen/secret_redaction.hpp"
#include "imagegen/seedream_route.hpp"

namespace calvisk {
namespace {

using nlohmann::json;

// Five endpoint-type spellings count as a Grok image endpoint. A grok request with any other type
// takes the generic path.
bool is_grok_image_endpoint(std::string_view endpoint_type) {
  return endpoint_type == "image" || endpoint_type == "image-edits" || endpoint_type == "image_edits" ||
         endpoint_type == "image-generation" || endpoint_type == "image-generations";
}

// The tier is normalized first because both the canonical model id and the text part depend on it.
// The address built here carries the access token, so this function returns its failures as they
// are and the dispatch redacts them.
std::expected<json, std::string> request_gemini_image(const RouteContext& route, const ImageGenerationParams& params,
                                                      const std::vector<RequestImage>& images) {
  const std::string tier = normalize_resolution_tier(params.resolution);
  const std::string model_id = canonical_image_model_id(params.model, tier);
  PiecesBody body = build_gemini_request_body(
      gemini_text_part(params.prompt, params.aspect_ratio, tier, params.verbatim_prompt), images,
      params.aspect_ratio, tier);
  auto url = build_gemini_generate_url(route.session.gateway_base_url, model_id, route.session.access_token);
  if (!url) return std::unexpected(std::move(url.error()));
  auto reply = post_newapi_pieces(route.gateway, route.client, *url, kGeminiEndpointLabel, route.session.user_id,
                                  std::move(body));
  if (!reply) return std::unexpected(std::move(reply.error()));
  return json{{"data", std::move(*reply)},
              {"endpoint", kGeminiEndpointLabel},
              {"providerModel", model_id},
              {"requestMode", "gemini-native"},
              {"success", true}};
}

std::expected<json, std::string> request_grok_image(const RouteContext& route, const ImageGenerationParams& params,
                                                    const std::vector<RequestImage>& images) {
  auto built = build_grok_image_request(params.endpoint_type, params.model, params.prompt, params.aspect_ratio,
                                        params.resolution, params.image_count, images);
  if (!built) return std::unexpected(std::move(built.error()));
  // The images URL word follows the built endpoint path: a path ending in "/edits" gives "edits",
  // and every other path gives "generations".
  const std::string_view word =
      built->endpoint_path.size() >= 6 && built->endpoint_path.ends_with("/edits") ? "edits" : "generations";
  auto url = build_newapi_images_url(route.session.gateway_base_url, word);
  if (!url) return std::unexpected(std::move(url.error()));
  auto reply =
      post_newapi_json(route.gateway, route.client, *url, built->endpoint_path, route.session.user_id, built->body);
  // Before a failed post is returned, its text passes through classify_reference_image_field
  // together with the reference count and the body that was sent.
  if (!reply) return std::unexpected(classify_reference_image_field(reply.error(), images.size(), built->body));
  // Here requestedImages is the number of reference images sent, not the number of results asked
  // for. With no references, the mode and transport report a plain generation.
  const bool with_references = !images.empty();
  return json{{"data", std::move(*reply)},
              {"endpoint", built->endpoint_path},
              {"providerModel", built->model},
              {"referenceTransport", with_references ? "base64-data-uri" : "none"},
              {"requestMode", with_references ? "grok-image-edit-json" : "grok-image-generation-json"},
              {"requestedImages", images.size()},
              {"success", true}};
}

// The generic path posts the request's own body unchanged to the image generations path. Reference
// images are not sent on it.
std::expected<json, std::string> request_generic_image(const RouteContext& route, const ImageGenerationParams& params) {
  auto reply = post_newapi_json_value(route.gateway, route.client, route.session.gateway_base_url,
                                      kImageGenerationsPath, params.body);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return json{{"data", std::move(*reply)}, {"endpoint", kImageGenerationsPath}, {"success", true}};
}

// Generic leaves the switch and falls through to the generic request below. The images are taken
// by reference so that a route can move their text into its body.
std::expected<json, std::string> run_route(const RouteContext& route, const ImageGenerationParams& params,
                                           std::vector<RequestImage>& images) {
  switch (choose_image_route(params.provider, params.endpoint_type)) {
    case ImageRoute::Google: return request_gemini_image(route, params, images);
    case ImageRoute::Grok: return request_grok_image(route, params, images);
    case ImageRoute::GptImage:
      return request_gpt_image(route, GptImageInputs{params.model, params.prompt, params.aspect_ratio,
                                                     params.resolution, params.quality, params.output_format,
                                                     images, params.image_count});
    case ImageRoute::Seedream:
      return request_seedream_images(route, SeedreamInputs{params.model, params.prompt, params.aspect_ratio,
                                                           params.resolution, params.image_count, images});
    case ImageRoute::Generic: break;
  }
  return request_generic_image(route, params);
}

// Returns the trimmed display_model_name when it is a string that is not blank after trimming.
// Otherwise it returns the model id, so a name made only of white space also falls back to the
// model.
std::string display_name_of(const json& request, const std::string& model) {
  if (request.is_object()) {
    const auto name = request.find("display_model_name");
    if (name != request.end() && name->is_string()) {
      const std::string_view trimmed = trim_unicode_white_space(name->get_ref<const std::string&>());
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return model;
}

// Any JSON value under history_metadata is kept. An explicit null gives an engaged optional
// holding null, not nullopt.
std::optional<json> history_metadata_of(const json& request) {
  if (!request.is_object()) return std::nullopt;
  const auto metadata = request.find("history_metadata");
  if (metadata == request.end()) return std::nullopt;
  return *metadata;
}

}  // namespace

// Each provider is checked in turn. openai reaches gpt-image only for endpoint type "image", grok
// reaches its own route only for its image endpoint types, and an unknown provider takes the
// generic route.
ImageRoute choose_image_route(std::string_view provider, std::string_view endpoint_type) {
  if (provider == "grok") return is_grok_image_endpoint(endpoint_type) ? ImageRoute::Grok : ImageRoute::Generic;
  if (provider == "google") return ImageRoute::Google;
  if (provider == "openai") return endpoint_type == "image" ? ImageRoute::GptImage : ImageRoute::Generic;
  if (provider == "seedream") return ImageRoute::Seedream;
  return ImageRoute::Generic;
}

// A prompt that is not verbatim gets a blank line and a fixed instruction naming the aspect ratio
// and tier, so the tier passed in should already be normalized.
std::string gemini_text_part(std::string_view prompt, std::string_view aspect_ratio, std::string_view tier,
                             bool verbatim) {
  if (verbatim) return std::string(prompt);
  return std::string(prompt) + "\n\n请输出图片。目标比例：" + std::string(aspect_ratio) + "。目标清晰度：" +
         std::string(tier) + "。";
}

// gpt-image receives reference bytes; Google, Grok and Seedream receive base64. The generic route
// receives neither, because its body is sent as given.
ReferenceUse reference_use_of(ImageRoute route) {
  switch (route) {
    case ImageRoute::GptImage: return {.bytes = true, .base64 = false};
    case ImageRoute::Google:
    case ImageRoute::Grok:
    case ImageRoute::Seedream: return {.bytes = false, .base64 = true};
    case ImageRoute::Generic: break;
  }
  return {.bytes = false, .base64 = false};
}

std::expected<json, std::string> dispatch_image_generation(const RouteContext& route,
                                                           const ImageGenerationParams& params,
                                                           std::vector<RequestImage> images,
                                                           const json& request) {
  // The dispatch mark is recorded just before the route runs, and the response mark only after it
  // succeeds, so a failed request leaves no response mark.
  record_timing_mark(kMarkRequestDispatch);
  auto result = run_route(route, params, images);
  images = {};  // sent: the references are let go before the results arrive in memory
  // Route failures are redacted here, once, and this covers the Gemini address that embeds the
  // token.
  if (!result) return std::unexpected(redact_secret(std::move(result.error()), route.session.access_token));
  record_timing_mark(kMarkResponseReady);

  // The display name and history metadata come from the raw request; the directory, project and
  // count come from the parsed params.
  const ImageSaveTarget target{params.output_dir, display_name_of(request, params.model), params.project_name,
                               history_metadata_of(request)};
  auto answer = extract_and_save_images(route.services, route.client, *result, target, params.image_count);
  // Extraction failures go through the same redaction before they leave.
  if (!answer) return std::unexpected(redact_secret(std::move(answer.error()), route.session.access_token));
  return answer;
}

}  // namespace calvisk
