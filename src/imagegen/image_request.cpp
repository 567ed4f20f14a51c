/*
 * Reads the pages' image request JSON into ImageGenerationParams, and derives the timing mode and
 * the progress id from the same request. Lookups go through json_member and small helpers that
 * return pointers into the request. The request must therefore outlive each pointer until its text
 * is copied into the params.
 */
#include "imagegen/image_request.hpp"

#include "core/json.hpp"
#include "core/text.hpp"
#include "gateway/gateway_text.hpp"
#include "imagegen/imagegen_texts.hpp"

namespace calvisk {
namespace {

using nlohmann::json;


// The pointer views the string inside the JSON value; it is null for an absent value or one that
// is no text.
const std::string* text(const json* value) {
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

const std::string* non_blank_text(const json* value) {
  const std::string* found = text(value);
  return found && !gateway_text::is_blank(*found) ? found : nullptr;
}

// Only A to Z change; every other byte, UTF-8 included, passes through untouched.
std::string ascii_lower(std::string value) {
  for (char& c : value) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return value;
}

// A JSON integer of 0 or more; fractions, negatives and texts are not counts.
std::optional<std::uint64_t> count(const json* value) {
  if (!value) return std::nullopt;
  // 3 and 3u both give 3, while -1, 2.5 and "3" give none.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

// The top-level text when `accept` takes it, else the body's text when it is any text.
std::optional<std::string> top_then_body(const json& request, const json* body, std::string_view name,
                                         bool top_must_be_non_blank) {
  const json* top = json_member(request, name);
  // For model and prompt, a blank top-level text falls through to the body, whose text is taken
  // even when blank. For the other members any top-level text wins, even an empty one.
  if (const std::string* found = top_must_be_non_blank ? non_blank_text(top) : text(top)) return *found;
  if (const std::string* found = text(body ? json_member(*body, name) : nullptr)) return *found;
  return std::nullopt;
}

std::string mode_from(const json* value) {
  const std::string* found = text(value);
  return found ? *found : std::string("unknown");
}

}  // namespace

std::expected<ImageGenerationParams, std::string> read_image_generation_request(const json& request) {
  ImageGenerationParams params;
  const json* body = json_member(request, "body");
  // A missing body fails first, before the model is looked at.
  if (!body) return std::unexpected(std::string(kGenerationBodyMissing));
  params.body = *body;

  const std::string* provider = text(json_member(request, "provider"));
  params.provider = ascii_lower(provider ? *provider : "auto");
  const std::string* endpoint_type = text(json_member(request, "endpoint_type"));
  params.endpoint_type = ascii_lower(endpoint_type ? *endpoint_type : "image");

  auto model = top_then_body(request, body, "model", true);
  if (!model) return std::unexpected(std::string(kGenerationModelMissing));
  params.model = std::move(*model);
  params.prompt = top_then_body(request, body, "prompt", true).value_or(std::string(kDefaultGenerationPrompt));
  params.aspect_ratio = top_then_body(request, body, "aspect_ratio", false).value_or("16:9");
  params.resolution = top_then_body(request, body, "resolution", false).value_or("2k");

  // A valid top-level image_count wins. An invalid one such as "3" or -2 falls back to the body's
  // "n", then to 1.
  if (auto n = count(json_member(request, "image_count"))) {
    params.image_count = *n;
  } else {
    params.image_count = count(json_member(*body, "n")).value_or(1);
  }

  params.quality = "low";
  params.output_format = "png";
  // provider_params overrides only with texts, blank ones included; a provider_params that is no
  // object is ignored.
  if (const json* provider_params = json_member(request, "provider_params"); provider_params && provider_params->is_object()) {
    if (const std::string* quality = text(json_member(*provider_params, "quality"))) params.quality = *quality;
    if (const std::string* format = text(json_member(*provider_params, "output_format"))) params.output_format = *format;
  }

  if (const std::string* dir = non_blank_text(json_member(request, "output_dir"))) params.output_dir = *dir;
  if (const std::string* name = non_blank_text(json_member(request, "project_name"))) params.project_name = *name;

  const json* verbatim = json_member(request, "verbatim_prompt");
  // Only a JSON true sets it; the text "true" leaves it false.
  params.verbatim_prompt = verbatim && verbatim->is_boolean() && verbatim->get<bool>();
  return params;
}

std::string timing_mode_of(const json& request) {
  // A present top-level model decides even when it is no text: 5 gives "unknown" despite a text
  // model in the body.
  if (const json* top = json_member(request, "model")) return mode_from(top);
  const json* body = json_member(request, "body");
  if (const json* inner = body ? json_member(*body, "model") : nullptr) return mode_from(inner);
  return "unknown";
}

std::string progress_id_of(const json& request) {
  const std::string* id = text(json_member(request, "progress_id"));
  // An absent or non-text id gives the empty id, which the timing context takes to mean no
  // progress events.
  return id ? truncate_chars(*id, kProgressIdCharLimit) : std::string();
}

}  // namespace calvisk
