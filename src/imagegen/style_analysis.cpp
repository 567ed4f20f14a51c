/*
 * Builds and sends a chat-completions request that asks a model about reference images, and
 * returns the gateway's reply. client_analyze_style runs the work through run_in_session.
 * analyze_style_via_chat reads the current session first, then validates the request into a body
 * and posts it with the analysis HTTP options. A failed post leaves with the access token
 * redacted.
 */
#include "imagegen/style_analysis.hpp"

#include "gateway/gateway_post.hpp"
#include "gateway/gateway_text.hpp"
#include "gateway/generation_response.hpp"
#include "imagegen/generation_client.hpp"
#include "imagegen/imagegen_texts.hpp"
#include "imagegen/reference_images.hpp"
#include "imagegen/secret_redaction.hpp"
#include "session/session_scope.hpp"
#include "session/session_store.hpp"

namespace calvisk {
namespace {

using nlohmann::json;

// The returned pointer points into the request, so it is valid only while the request lives. A
// non-object request, or a missing, non-string or blank member, gives null.
const std::string* non_blank_member(const json& request, std::string_view name) {
  if (!request.is_object()) return nullptr;
  const auto found = request.find(name);
  if (found == request.end() || !found->is_string()) return nullptr;
  const std::string& text = found->get_ref<const std::string&>();
  return gateway_text::is_blank(text) ? nullptr : &text;
}

}  // namespace

// The checks run in the order model, prompt, images, so a request missing both model and prompt
// reports only the model.
std::expected<json, std::string> build_style_analysis_body(const json& request) {
  const std::string* model = non_blank_member(request, "model");
  if (!model) return std::unexpected(std::string(kStyleModelMissing));
  const std::string* prompt = non_blank_member(request, "prompt");
  if (!prompt) return std::unexpected(std::string(kStylePromptMissing));
  auto images = parse_request_images(request, ReferenceUse{.bytes = false, .base64 = true});
  if (!images) return std::unexpected(std::move(images.error()));
  if (images->empty()) return std::unexpected(std::string(kStyleImageMissing));

  json parts = json::array();
  parts.push_back({{"text", *prompt}, {"type", "text"}});
  // The text part comes first, then one image_url part per reference image as a data URL, all
  // inside a single user message.
  for (const RequestImage& image : *images) {
    parts.push_back({{"image_url", {{"url", request_image_data_url(image)}}}, {"type", "image_url"}});
  }
  return json{{"messages", json::array({{{"content", std::move(parts)}, {"role", "user"}}})},
              {"model", *model},
              {"stream", false},
              {"temperature", 0.2}};
}

std::expected<json, std::string> analyze_style_via_chat(const ImageGenServices& services, const json& request) {
  // The session is read before the body is checked, so a missing session is reported even for a
  // malformed request.
  auto session = current_gateway_session(*services.store);
  if (!session) return std::unexpected(std::move(session.error()));
  auto body = build_style_analysis_body(request);
  if (!body) return std::unexpected(std::move(body.error()));

  // Each call uses a fresh client, and the gateway context takes its HTTP options through
  // analysis_http_options.
  const HttpClient client;
  const GatewayContext gateway{*services.store, *services.folders, *services.clock,
                               analysis_http_options(services.http)};
  auto reply = post_newapi_json_value(gateway, client, session->gateway_base_url, kChatCompletionsPath,
                                      std::move(*body));
  if (!reply) return std::unexpected(redact_secret(std::move(reply.error()), session->access_token));
  return reply;
}

std::expected<json, std::string> client_analyze_style(const ImageGenServices& services, const json& request) {
  return run_in_session(*services.store, [&] { return analyze_style_via_chat(services, request); });
}

}  // namespace calvisk
