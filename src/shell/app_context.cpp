/*
 * Builds the application context: the main window's definition, the context that holds it with the
 * icon, and a runner that calls a context factory on its own pthread with a chosen stack size. The
 * runner waits for that thread and reports separately whether the thread could be started and
 * whether the factory returned.
 */
#include "shell/app_context.hpp"

#include <pthread.h>

namespace calvisk {

WindowDef main_window_def(std::string_view title) {
  WindowDef def;
  def.label = std::string(kMainWindowLabel);
  def.page = "index.html";
  def.title = std::string(title);
  def.width = 1680;
  def.height = 980;
  def.min_width = 1180;
  def.min_height = 760;
  def.centered = true;
  // Files dropped on the main page are the page's own drag-and-drop events.
  def.file_drop = false;
  return def;
}

AppContext generate_app_context(std::optional<std::vector<std::uint8_t>> default_icon) {
  AppContext context;
  context.windows.push_back(main_window_def(context.product_title));
  context.default_icon = std::move(default_icon);
  return context;
}

std::expected<AppContext, ContextFailure> build_app_context(const std::function<AppContext()>& make,
                                                            std::size_t stack_bytes) {
  struct Job {
    const std::function<AppContext()>* make;
    std::optional<AppContext> context;
  } job{&make, std::nullopt};

  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return std::unexpected(ContextFailure::ThreadNotStarted);
  // A size the platform rejects, such as one below its minimum stack size, skips pthread_create
  // and answers ThreadNotStarted.
  const bool sized = pthread_attr_setstacksize(&attr, stack_bytes) == 0;
  pthread_t thread{};
  const int started = sized ? pthread_create(
                                  &thread, &attr,
                                  [](void* data) -> void* {
                                    auto* job = static_cast<Job*>(data);
                                    // An exception must not leave the thread function, because
                                    // that would end the process, so it becomes an empty context
                                    // and then CreationFailed.
                                    try {
                                      job->context = (*job->make)();
                                    } catch (...) {
                                      job->context.reset();
                                    }
                                    return nullptr;
                                  },
                                  &job)
                            : -1;
  pthread_attr_destroy(&attr);
  if (started != 0) return std::unexpected(ContextFailure::ThreadNotStarted);
  // The join must happen before `job` is read, because the thread writes into this stack frame.
  pthread_join(thread, nullptr);
  if (!job.context) return std::unexpected(ContextFailure::CreationFailed);
  return std::move(*job.context);
}

}  // namespace calvisk
