/*
 * Sends the Seedream request once per image asked for, using one body built up front, and gathers
 * every reply into one result. The gateway address decides whether the first attempt goes to the
 * native path or the compatible one. A native 404 that names the native endpoint switches the loop
 * to the compatible path for the rest of the run. The result reports the final path, whether the
 * fallback happened, how many requests completed and any warning.
 */
#include "imagegen/seedream_route.hpp"

#include "core/unicode.hpp"
#include "gateway/gateway_address.hpp"
#include "gateway/gateway_post.hpp"
#include "gateway/gateway_text.hpp"
#include "gateway/image_request_builders.hpp"
#include "gateway/model_ids.hpp"
#include "imagegen/secret_redaction.hpp"

namespace calvisk {
namespace {

using nlohmann::json;

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool base_url_ends_with_api_v3(std::string_view base) {
  const std::string lowered = ascii_lower(gateway_text::strip_trailing_slashes(trim_unicode_white_space(base)));
  return lowered.size() >= 7 && lowered.ends_with("/api/v3");
}

// All three fragments must appear. A 404 from another path, or one without "invalid url", keeps
// the native path and fails normally.
bool seedream_not_found_hint(std::string_view failure) {
  const std::string lowered = ascii_lower(failure);
  return lowered.find("endpoint=/api/v3/images/generations") != std::string::npos &&
         lowered.find("status=404") != std::string::npos && lowered.find("invalid url") != std::string::npos;
}

std::expected<json, std::string> request_seedream_images(const RouteContext& route, const SeedreamInputs& inputs) {
  auto size = normalize_seedream_model_id(inputs.model, inputs.aspect_ratio, inputs.resolution);
  if (!size) return std::unexpected(std::move(size.error()));
  auto native_url = build_seedream_generations_url(route.session.gateway_base_url);
  if (!native_url) return std::unexpected(std::move(native_url.error()));
  auto compat_url = build_seedream_compat_url(route.session.gateway_base_url);
  if (!compat_url) return std::unexpected(std::move(compat_url.error()));
  // The count is clamped to the range 1 to 4: 0 becomes 1, 7 becomes 4 and 3 stays 3.
  const std::uint64_t requested = inputs.image_count == 0 ? 1 : (inputs.image_count > 4 ? 4 : inputs.image_count);
  // Built once: the same body, with its embedded references, goes with every request and the fallback.
  const json body = build_seedream_request_body(inputs.model, inputs.prompt, *size, inputs.images);

  // An address ending in "/api/v3" starts on the native path. Any other address starts on the
  // compatible path and so never takes the fallback.
  bool compatible = !base_url_ends_with_api_v3(route.session.gateway_base_url);
  bool fallback_used = false;
  json replies = json::array();
  json warnings = json::array();

  auto post = [&](bool to_compatible) {
    return post_newapi_json(route.gateway, route.client, to_compatible ? *compat_url : *native_url,
                            to_compatible ? kImageGenerationsPath : kSeedreamNativePath, route.session.user_id, body);
  };
  for (std::uint64_t i = 1; i <= requested; ++i) {
    auto reply = post(compatible);
    // For example, with a base ending in "/api/v3" and 3 images: request 1 gets the 404 hint and
    // is resent on the compatible path, and requests 2 and 3 then go to the compatible path
    // directly.
    if (!reply && !compatible && seedream_not_found_hint(reply.error())) {
      compatible = true;
      fallback_used = true;
      reply = post(true);
    }
    if (reply) {
      replies.push_back(std::move(*reply));
      continue;
    }
    // A failure before any success fails the whole route. It is not redacted here; the dispatch
    // redacts it.
    if (replies.empty()) return std::unexpected(std::move(reply.error()));
    // The page sees warnings: the token stays out of them as out of every failure text.
    warnings.push_back(
        json{{"message", redact_secret(std::move(reply.error()), route.session.access_token)}, {"requestIndex", i}});
    // The loop stops at the first failure after a success. With 3 asked and request 2 failing,
    // completedRequests is 1 and the one warning has requestIndex 2.
    break;
  }

  const std::size_t completed = replies.size();
  return json{{"completedRequests", completed},
              {"data", std::move(replies)},
              {"endpoint", compatible ? kImageGenerationsPath : kSeedreamNativePath},
              {"generationWarnings", std::move(warnings)},
              {"nativeEndpointFallback", fallback_used},
              {"providerModel", inputs.model},
              {"requestMode", compatible ? "seedream-openai-compatible" : "seedream-native"},
              {"requestedImages", requested},
              {"success", true}};
}

}  // namespace calvisk
