// Image generation and style analysis: both take their request as a free JSON value, which the image
// subsystem reads itself (a generation from a large message's text gets its reference images as text);
// both run as tasks inside the session scope. Progress events of a generation are handed to the main
// loop, which delivers them to every window.
#include <optional>
#include <variant>

#include "imagegen/generate_image_command.hpp"
#include "imagegen/imagegen_services.hpp"
#include "imagegen/reference_images.hpp"
#include "imagegen/style_analysis.hpp"
#include "shell/command_rows.hpp"

namespace calvisk {

namespace {

using nlohmann::json;
using namespace rows;

ImageGenServices imagegen_services(const CommandContext& c) {
  ImageGenServices services = c.services.imagegen ? *c.services.imagegen : ImageGenServices{};
  services.store = c.services.session;
  services.folders = c.services.folders;
  services.emit_to_all = nullptr;
  if (Shell* shell = c.services.app) {
    services.emit_to_all = [shell](std::string_view event, const json& payload) {
      shell->post([shell, event = std::string(event), payload] { (void)shell->emit(event, payload); });
    };
  }
  return services;
}

CommandResult client_generate_image_row(const CommandContext& c, const Args& args) {
  // From a large message's text only the small rest of the request is converted: its reference images
  // are read from the text, which the payload keeps for the whole body, so no data URL is copied.
  if (const auto* text = std::get_if<JsonArgsText>(&args)) {
    const std::optional<JsonTextValue> request = text->member("request");
    if (!request) return std::unexpected(CommandArgumentError::missing_key(c.command, "request").text());
    return client_generate_image(imagegen_services(c), split_image_request(*text, *request));
  }
  // A parsed request is read where it lies in the invocation.
  return then(read_command_arg(c.command, "request", args),
              [&](const json* request) { return client_generate_image(imagegen_services(c), *request); });
}

CommandResult client_analyze_style_row(const CommandContext& c, const Args& args) {
  return then(read_command_arg(c.command, "request", args),
              [&](const json* request) { return client_analyze_style(imagegen_services(c), *request); });
}

}  // namespace

std::vector<CommandRow> imagegen_command_rows() {
  using enum CommandKind;
  using enum CommandSession;
  return {
      // Begun once it has its place in the generation queue: a page that goes drops it while it waits there.
      {.name = "client_generate_image",
       .kind = Async,
       .handler = client_generate_image_row,
       .session = Bound,
       .begins = CommandBegins::InBody},
      answer_only({"client_analyze_style", Async, client_analyze_style_row, Bound}),
  };
}

}  // namespace calvisk
