#pragma once
// client_generate_image: the one command through which the pages produce images. In order: the timing
// context and its "total" stage, the session scope (a sign-out or a new sign-in ends the command), one
// of the two permits of the generation queue, the session's gateway address and credentials (never the
// request's), the request and its reference images, then the route dispatch under a deadline of 600 s
// that starts only now. No request is repeated here; the page resubmits only "GENERATION_RETRYABLE".
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "imagegen/imagegen_services.hpp"
#include "imagegen/reference_images.hpp"

namespace calvisk {

// The command: its answer object or its error text.
std::expected<nlohmann::json, std::string> client_generate_image(const ImageGenServices& services,
                                                                 const nlohmann::json& request);
// The same for a request read from the text of a large message, its images left in that text.
std::expected<nlohmann::json, std::string> client_generate_image(const ImageGenServices& services,
                                                                 const ImageRequestText& request);

// The body, to run inside the session scope. With `images_text`, the images are read from there and the
// request has none of its own.
std::expected<nlohmann::json, std::string> generate_image_command_body(const ImageGenServices& services,
                                                                       const nlohmann::json& request,
                                                                       const RequestImagesText* images_text = nullptr);

// "GENERATION_UNKNOWN:生成任务达到<seconds>秒总时限，…".
std::string command_deadline_text(std::chrono::milliseconds deadline);

}  // namespace calvisk
