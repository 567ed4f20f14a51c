/*
 * Runs the image command. run_command installs the stage hooks and, when a diagnostics folder
 * exists, wraps the body in a timing context and a total stage; the body itself runs through
 * run_in_session. generate_image_command_body takes a queue permit, reads the session and parses
 * the request and its reference images. It then dispatches under a stop callback that turns a
 * passed deadline into its own error text. Marks and stages reach the log only while a timing
 * context is installed on the task.
 */
#include "imagegen/generate_image_command.hpp"

#include <atomic>
#include <memory>

#include "core/runtime.hpp"
#include "gateway/generation_response.hpp"
#include "imagegen/generation_client.hpp"
#include "imagegen/generation_queue.hpp"
#include "imagegen/generation_timing.hpp"
#include "imagegen/image_request.hpp"
#include "imagegen/imagegen_texts.hpp"
#include "imagegen/reference_images.hpp"
#include "imagegen/route_dispatch.hpp"
#include "session/session_scope.hpp"
#include "session/session_store.hpp"

namespace calvisk {
namespace {

using nlohmann::json;

GenerationTimingContext make_timing_context(const ImageGenServices& services, const json& request,
                                            std::filesystem::path folder) {
  GenerationTimingContext context;
  // Ids stay distinct even within one millisecond, because make_generation_id appends a
  // process-wide sequence number.
  context.generation_id = make_generation_id(services.clock->system_now());
  context.mode = timing_mode_of(request);
  context.folder = std::move(folder);
  context.progress_id = progress_id_of(request);
  // Without an emitter the progress callback stays empty, and send_progress then sends nothing.
  if (services.emit_to_all) {
    context.progress = [emit = services.emit_to_all](const json& payload) {
      emit(kImageGenerationProgressEvent, payload);
    };
  }
  context.clock = services.clock;
  return context;
}

std::expected<json, std::string> run_body_in_session(const ImageGenServices& services, const json& request,
                                                     const RequestImagesText* images_text) {
  return run_in_session(*services.store, [&] { return generate_image_command_body(services, request, images_text); });
}

std::expected<json, std::string> run_command(const ImageGenServices& services, const json& request,
                                             const RequestImagesText* images_text) {
  // Called on every command but takes effect once, so the send and receive stage timers are in
  // place before any request goes out.
  install_generation_stage_hooks();
  std::filesystem::path folder = diagnostics_folder(services);
  // No diagnostics folder means no timing context, so every mark and stage of the body records
  // nothing.
  if (folder.empty()) return run_body_in_session(services, request, images_text);

  AmbientTask task;
  // The scope installs the context on this task's slot and restores the previous one when it ends.
  // total is declared after it, so total is destroyed first, while its context is still installed.
  const TimingContextScope scope(task.context(), make_timing_context(services, request, std::move(folder)));
  // Opened before the session is looked at, so that a command without a session is a failed total.
  GenerationStageTimer total = start_generation_stage(kStageTotal);
  auto result = run_body_in_session(services, request, images_text);
  // The explicit finish makes the outcome follow the result; without it the destructor would log
  // the total as interrupted.
  total.finish(result ? kOutcomeCompleted : kOutcomeFailed, json::object());
  return result;
}

}  // namespace

std::filesystem::path diagnostics_folder(const ImageGenServices& services) {
  // Both the emitter and the folders service are needed; if either is missing, diagnostics are
  // off.
  if (!services.emit_to_all || !services.folders) return {};
  const std::filesystem::path local = services.folders->local_data();
  if (local.empty()) return {};
  return local / kDiagnosticsFolderName;
}

// Whole seconds, truncated: 600000 ms gives 600, and 1500 ms would give 1.
std::string command_deadline_text(std::chrono::milliseconds deadline) {
  return std::string(kCommandDeadlinePrefix) +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(deadline).count()) +
         std::string(kCommandDeadlineSuffix);
}

std::expected<json, std::string> client_generate_image(const ImageGenServices& services, const json& request) {
  return run_command(services, request, nullptr);
}

std::expected<json, std::string> client_generate_image(const ImageGenServices& services,
                                                       const ImageRequestText& request) {
  return run_command(services, request.rest, &request.images);
}

std::expected<json, std::string> generate_image_command_body(const ImageGenServices& services, const json& request,
                                                             const RequestImagesText* images_text) {
  AmbientTask task;
  record_timing_mark(kMarkCommandEnter);
  // services.queue, when set, replaces the process-wide queue.
  CountingSemaphore& queue = services.queue ? *services.queue : generation_queue();
  std::optional<CountingSemaphore::Permit> permit = queue.acquire(task.context());
  // Its place in the queue is what a generation waits for: until it has one, a page that goes drops it
  // (nothing is sent), and from then on it runs to its end and saves what it gets.
  if (!permit || !task.context().begin()) return std::unexpected(std::string(kGenerationQueueUnavailable));

  auto session = current_gateway_session(*services.store);
  if (!session) return std::unexpected(std::move(session.error()));
  record_timing_mark(kMarkCredentialsReady);

  auto params = read_image_generation_request(request);
  if (!params) return std::unexpected(std::move(params.error()));
  const ReferenceUse use = reference_use_of(choose_image_route(params->provider, params->endpoint_type));
  // Images carried in the message text are read from there, otherwise from the request JSON; in
  // both cases under the reference use of the chosen route.
  auto images = images_text ? parse_request_images(*images_text, use) : parse_request_images(request, use);
  if (!images) return std::unexpected(std::move(images.error()));
  record_timing_mark(kMarkParametersReady);

  const HttpClient client;
  const GatewayContext gateway{*services.store, *services.folders, *services.clock,
                               generation_http_options(services.http)};
  // gateway and route hold references to services, client and session, so they live only for this
  // call.
  const RouteContext route{services, gateway, client, *session};

  // The deadline counts from here: the wait in the queue and the reading of the request are not in it.
  const Clock& clock = *services.clock;
  // The deadline is on the monotonic clock, so wall-clock changes cannot move it. With a 600 s
  // limit and the clock at T, the stop check fires from T+600 s.
  const MonoTime deadline = clock.monotonic_now() + services.limits.command_deadline;
  // Shared through a pointer so the stop callback's copy owns it too. It is how a deadline stop is
  // told apart from any other failure.
  const auto passed = std::make_shared<std::atomic<bool>>(false);
  std::expected<json, std::string> answer;
  {
    // The callback reports a stop only once the deadline has passed, and marks passed first. The
    // enclosing block limits the stop handle's lifetime to the dispatch.
    const auto stop = task.context().push_stop([&clock, deadline, passed] {
      if (clock.monotonic_now() < deadline) return false;
      passed->store(true);
      return true;
    });
    answer = dispatch_image_generation(route, *params, std::move(*images), request);
  }
  if (!answer) {
    // Only a failure after a deadline stop gets the deadline text. A success is returned as is,
    // without checking the flag.
    if (passed->load()) return std::unexpected(command_deadline_text(services.limits.command_deadline));
    return answer;
  }
  record_timing_mark(kMarkCommandComplete);
  return answer;
}

}  // namespace calvisk
