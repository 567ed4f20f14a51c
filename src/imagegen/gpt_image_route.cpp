/*
 * Sends one gpt-image request for a command and shapes its route result. request_gpt_image settles
 * the model, size, count, quality and format into a Prepared value. It then takes json_form when
 * there are no reference images and multipart_form otherwise. The multipart path builds the form
 * and sends it through send_edit, which authorizes with the session, bounds the send with a
 * deadline and hands the reply to judge_edit_reply. A multipart failure is redacted and saved as a
 * request diagnostic. The JSON path leaves sending and judging to post_newapi_json.
 */
#include "imagegen/gpt_image_route.hpp"

#include "gateway/gateway_address.hpp"
#include "gateway/gateway_post.hpp"
#include "gateway/gateway_text.hpp"
#include "gateway/gateway_user_agent.hpp"
#include "gateway/generation_error_code.hpp"
#include "gateway/image_request_builders.hpp"
#include "gateway/model_ids.hpp"
#include "gateway/multipart_form.hpp"
#include "gateway/provider_reply_helpers.hpp"
#include "imagegen/imagegen_texts.hpp"
#include "imagegen/request_diagnostics.hpp"
#include "imagegen/secret_redaction.hpp"
#include "session/credential_gate.hpp"
#include "session/guarded_request.hpp"
#include "session/session_scope.hpp"

namespace calvisk {
namespace {

using nlohmann::json;

// A blank value, such as an empty quality, takes the fallback; any other text is kept as given,
// untrimmed.
std::string or_default(std::string_view value, std::string_view fallback) {
  return std::string(gateway_text::is_blank(value) ? fallback : value);
}

// Keeps the requested count within 1 to 4: 0 becomes 1, 7 becomes 4 and 3 stays 3.
std::uint64_t clamp_count(std::uint64_t requested) { return requested == 0 ? 1 : (requested > 4 ? 4 : requested); }

struct Prepared {
  std::string tier;
  std::string model_id;
  std::string size;
  std::uint64_t n = 1;
  std::string quality;
  std::string output_format;
};

// The edit's reply judged: the body on success, else the class-coded text of this form.
std::expected<json, std::string> judge_edit_reply(ReceivedResponse received) {
  const json& body = received.body;
  const auto success = body.is_object() ? body.find("success") : body.end();
  // Only a boolean false "success" marks a failure. A missing member, a body that is no object, or
  // a "success" of another type leaves the status alone to decide.
  const bool success_false = success != body.end() && success->is_boolean() && !success->get<bool>();
  const std::uint16_t status = received.status;
  if (status >= 200 && status <= 299 && !success_false) return std::move(received.body);
  // Status 429, any 5xx, or a body saying success false are coded Retryable; anything else, such
  // as 400 or 404, is Fatal. A 200 with {"success": false} therefore fails as Retryable.
  const bool retryable = status == 429 || (status >= 500 && status <= 599) || success_false;
  const std::string message =
      extract_error_message(body, std::string(kMultipartRequestFailedPrefix) + std::to_string(status));
  return std::unexpected(coded_error_text(
      retryable ? GenerationErrorCode::Retryable : GenerationErrorCode::Fatal,
      message + "；endpoint=" + std::string(kImageEditsPath) + " status=" + std::to_string(status) +
          " headers=" + compact_json_text(received.headers) +
          " response=" + truncate_response_text(compact_json_text(body), kResponsePreviewChars)));
}

// Sends the edit and reads its reply; the text of the first failure.
std::expected<json, std::string> send_edit(const RouteContext& route, const std::string& url,
                                           const EncodedMultipartForm& form) {
  const Clock& clock = route.gateway.clock;
  // Taken before authorization, so the elapsedMs of an interrupted send includes the time
  // authorization took.
  const MonoTime started = clock.monotonic_now();
  HttpRequest request{"POST",
                      url,
                      {{"accept", "application/json"},
                       {"accept-encoding", "identity"},
                       {"content-type", form.content_type},
                       {"user-agent", std::string(kGatewayUserAgent)}},
                      form.body};
  auto authorized = authorize_session_request(route.gateway.store, route.client, std::move(request), route.gateway.http);
  // An authorization failure returns its own text, and nothing is sent.
  if (!authorized) return std::unexpected(std::move(authorized.error()));

  AmbientTask task;
  bool timed_out = false;
  auto sent = [&] {
    // The deadline lives only inside this lambda, so it is gone before receive_generation_response
    // reads the reply.
    const ExchangeDeadline deadline(task.context(), clock, clock.monotonic_now() + kGenerationTotalLimit);
    auto outcome = send_with_session_guard(std::move(*authorized));
    // A failed send counts as timed out only when the deadline has passed by then. A send that
    // succeeds is read on, whatever the time.
    timed_out = !outcome && deadline.passed();
    return outcome;
  }();
  if (timed_out) {
    // The limit's count() sits between the prefix and the suffix, followed by the endpoint path.
    return std::unexpected(std::string(kMultipartDeadlinePrefix) + std::to_string(kGenerationTotalLimit.count()) +
                           std::string(kMultipartDeadlineSuffix) + std::string(kImageEditsPath));
  }
  if (!sent) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic_now() - started).count();
    // The text carries the endpoint, the milliseconds since started, the form body's size, the
    // transport flags and the error's debug text.
    return std::unexpected(std::string(kMultipartInterrupted) + std::string(kImageEditsPath) +
                           " elapsedMs=" + std::to_string(elapsed) + " bodyBytes=" + std::to_string(form.body.size()) +
                           transport_failure_flags(sent.error()) + " error=" + sent.error().debug());
  }
  // The reply reader gets the same start time that the interrupted-send text measures from.
  auto received = receive_generation_response(route.gateway, std::move(*sent), started, kImageEditsPath);
  if (!received) return std::unexpected(std::move(received.error()));
  return judge_edit_reply(std::move(*received));
}

std::expected<json, std::string> multipart_form(const RouteContext& route, const GptImageInputs& inputs,
                                                const Prepared& prepared) {
  // The file field name follows the session's gateway address, and the same name is reported in
  // both the result and the diagnostic.
  const std::string field = gpt_image_file_field(route.session.gateway_base_url, route.services.own_gateway_domain);
  EncodedMultipartForm form = build_gpt_image_body(field, prepared.model_id, inputs.prompt, prepared.size,
                                                   prepared.quality, prepared.output_format, prepared.n, inputs.images);
  auto url = build_newapi_images_url(route.session.gateway_base_url, "edits");
  if (!url) return std::unexpected(std::move(url.error()));
  auto reply = send_edit(route, url->href(), form);
  if (reply) {
    return json{{"data", std::move(*reply)},
                {"endpoint", kImageEditsPath},
                {"multipartImageField", field},
                {"providerModel", prepared.model_id},
                {"requestMode", "gpt-image-multipart"},
                {"success", true}};
  }
  // The access token is replaced before the failure text goes into the diagnostic or back to the
  // caller.
  std::string failure = redact_secret(std::move(reply.error()), route.session.access_token);
  const json parameters{{"imageField", field},           {"model", prepared.model_id},
                        {"n", prepared.n},               {"output_format", prepared.output_format},
                        {"prompt", inputs.prompt},       {"quality", prepared.quality},
                        {"size", prepared.size}};
  // At most ten images go into the diagnostic, although the form carries all of them.
  const std::size_t kept = std::min(inputs.images.size(), std::size_t{10});
  const std::string body = form.body.joined();
  // The save's outcome is not consulted: the redacted failure is returned whether the diagnostic
  // was written or not.
  save_image_request_diagnostic(diagnostics_folder(route.services),
                                DiagnosticRequest{url->href(), form.content_type, body, parameters,
                                                  std::span<const RequestImage>(inputs.images.data(), kept), failure},
                                route.services.clock->system_now());
  return std::unexpected(std::move(failure));
}

std::expected<json, std::string> json_form(const RouteContext& route, const GptImageInputs& inputs,
                                           const Prepared& prepared) {
  // Carries the same parameters as the multipart form, without images.
  const json body{{"model", prepared.model_id},   {"n", prepared.n},
                  {"output_format", prepared.output_format}, {"prompt", inputs.prompt},
                  {"quality", prepared.quality},  {"size", prepared.size}};
  auto url = build_newapi_images_url(route.session.gateway_base_url, "generations");
  if (!url) return std::unexpected(std::move(url.error()));
  // Sending, status judging and failure texts all come from post_newapi_json, and this path writes
  // no diagnostic.
  auto reply = post_newapi_json(route.gateway, route.client, *url, kImageGenerationsPath, route.session.user_id, body);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Unlike the multipart result, this one has no multipartImageField.
  return json{{"data", std::move(*reply)},
              {"endpoint", kImageGenerationsPath},
              {"providerModel", prepared.model_id},
              {"requestMode", "gpt-image-json"},
              {"success", true}};
}

}  // namespace

std::string gpt_image_file_field(std::string_view base, std::string_view own_gateway_domain) {
  // Only the base's ASCII A to Z are lowered, so a base written in capitals still matches a
  // lower-case domain anywhere in it.
  std::string lowered(base);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered.find(own_gateway_domain) != std::string::npos ? "image" : "image[]";
}

std::expected<json, std::string> request_gpt_image(const RouteContext& route, const GptImageInputs& inputs) {
  Prepared prepared;
  prepared.tier = normalize_resolution_tier(inputs.resolution);
  prepared.model_id = canonical_image_model_id(inputs.model, prepared.tier);
  auto size = openai_image_size_for_ratio(inputs.aspect_ratio, prepared.tier);
  // An unsupported ratio or tier fails here, before any request is built or sent.
  if (!size) return std::unexpected(std::move(size.error()));
  prepared.size = std::move(*size);
  prepared.n = clamp_count(inputs.image_count);
  prepared.quality = or_default(inputs.quality, "low");
  prepared.output_format = or_default(inputs.output_format, "png");
  // No reference images means a JSON generation; one or more images means a multipart edit.
  if (inputs.images.empty()) return json_form(route, inputs, prepared);
  return multipart_form(route, inputs, prepared);
}

}  // namespace calvisk
