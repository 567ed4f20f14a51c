/*
 * Runs each file chooser of an inner Dialogs on the main thread: the call is posted to the shell,
 * and the calling thread blocks on a promise until the user's choice, or the chooser's exception,
 * comes back. The lambdas capture the request by reference, which holds because the caller waits
 * for the result.
 */
#include "shell/main_thread_dialogs.hpp"

#include <exception>
#include <future>
#include <memory>

#include "platform/shell.hpp"

namespace calvisk {

namespace {

using Choice = std::optional<std::filesystem::path>;

template <class Show>
Choice on_main_thread(Shell& shell, Show show) {
  auto chosen = std::make_shared<std::promise<Choice>>();
  auto future = chosen->get_future();
  shell.post([chosen, show = std::move(show)] {
    // Any exception the chooser throws is caught and stored, so the waiting thread is released
    // with it instead of a value.
    try {
      chosen->set_value(show());
    } catch (...) {
      chosen->set_exception(std::current_exception());
    }
  });
  return future.get();  // what the chooser threw is thrown here, in the body that asked
}

}  // namespace

Choice MainThreadDialogs::save_file(const SaveDialogRequest& request) {
  return on_main_thread(shell_, [this, &request] { return inner_.save_file(request); });
}

Choice MainThreadDialogs::open_file(const OpenDialogRequest& request) {
  return on_main_thread(shell_, [this, &request] { return inner_.open_file(request); });
}

Choice MainThreadDialogs::pick_folder(const FolderDialogRequest& request) {
  return on_main_thread(shell_, [this, &request] { return inner_.pick_folder(request); });
}

}  // namespace calvisk
