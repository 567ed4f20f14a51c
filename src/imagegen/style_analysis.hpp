#pragma once
// The style analysis: the page's prompt and reference images as one user message to a text model of the
// gateway (chat completions), answered with the gateway's parsed reply unchanged. Account-bound, but no
// image generation: no queue, no timing, no progress events.
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "imagegen/imagegen_services.hpp"

namespace calvisk {

inline constexpr std::string_view kChatCompletionsPath = "/v1/chat/completions";

// The chat body of a checked request: {model, messages: [{role "user", content: [text, image_url...]}],
// stream false, temperature 0.2}; or the first failing check's text.
std::expected<nlohmann::json, std::string> build_style_analysis_body(const nlohmann::json& request);

// The body of the command, to run inside the session scope.
std::expected<nlohmann::json, std::string> analyze_style_via_chat(const ImageGenServices& services,
                                                                  const nlohmann::json& request);

// The command: the body in the scope of the current session.
std::expected<nlohmann::json, std::string> client_analyze_style(const ImageGenServices& services,
                                                                const nlohmann::json& request);

}  // namespace calvisk
