#include "platform/dialogs.hpp"

#include <memory>
#include <utility>

namespace calvisk {

// The answer lives in a shared slot: a platform may keep the callback (and drop it later) after the wait
// has returned.
std::optional<std::filesystem::path> Dialogs::wait_for(const std::function<void(Chosen done)>& ask) {
  auto answer = std::make_shared<std::optional<std::optional<std::filesystem::path>>>();
  ask([answer](std::optional<std::filesystem::path> chosen) { *answer = std::move(chosen); });
  run_until([&answer] { return answer->has_value(); });
  return answer->value_or(std::nullopt);
}

std::optional<std::filesystem::path> Dialogs::save_file(const SaveDialogRequest& request, std::stop_token close) {
  return wait_for([&](Chosen done) { ask_save_file(request, close, std::move(done)); });
}

std::optional<std::filesystem::path> Dialogs::open_file(const OpenDialogRequest& request, std::stop_token close) {
  return wait_for([&](Chosen done) { ask_open_file(request, close, std::move(done)); });
}

std::optional<std::filesystem::path> Dialogs::pick_folder(const FolderDialogRequest& request) {
  return wait_for([&](Chosen done) { ask_folder(request, {}, std::move(done)); });
}

}  // namespace calvisk
