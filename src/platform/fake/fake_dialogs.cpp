#include "platform/fake/fake_dialogs.hpp"

namespace calvisk {

template <class T>
std::optional<T> FakeDialogs::pop(std::deque<std::optional<T>>& queue) {
  if (queue.empty()) return std::nullopt;
  auto answer = std::move(queue.front());
  queue.pop_front();
  return answer;
}

void FakeDialogs::run_hook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    hook = hook_;
  }
  if (hook) hook();
}

std::optional<std::filesystem::path> FakeDialogs::save_file(const SaveDialogRequest& request, std::stop_token close) {
  run_hook();
  std::lock_guard lock(mutex_);
  saves_.push_back(request);
  if (close.stop_requested()) {
    ++closed_;
    return std::nullopt;
  }
  return pop(save_answers_);
}

std::optional<std::filesystem::path> FakeDialogs::open_file(const OpenDialogRequest& request, std::stop_token close) {
  run_hook();
  std::lock_guard lock(mutex_);
  opens_.push_back(request);
  if (close.stop_requested()) {
    ++closed_;
    return std::nullopt;
  }
  return pop(open_answers_);
}

std::optional<std::filesystem::path> FakeDialogs::pick_folder(const FolderDialogRequest& request) {
  run_hook();
  std::lock_guard lock(mutex_);
  folders_.push_back(request);
  return pop(folder_answers_);
}

void FakeDialogs::confirm(const ConfirmDialogRequest& request, std::function<void(bool ok)> done) {
  run_hook();
  std::optional<bool> answer;
  {
    std::lock_guard lock(mutex_);
    confirms_.push_back(request);
    answer = pop(confirm_answers_);
  }
  done(answer.value_or(false));
}

void FakeDialogs::answer_save(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(mutex_);
  save_answers_.push_back(std::move(path));
}

void FakeDialogs::answer_open(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(mutex_);
  open_answers_.push_back(std::move(path));
}

void FakeDialogs::answer_folder(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(mutex_);
  folder_answers_.push_back(std::move(path));
}

void FakeDialogs::answer_confirm(bool ok) {
  std::lock_guard lock(mutex_);
  confirm_answers_.push_back(ok);
}

void FakeDialogs::on_show(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

std::vector<SaveDialogRequest> FakeDialogs::saves() const {
  std::lock_guard lock(mutex_);
  return saves_;
}

std::vector<OpenDialogRequest> FakeDialogs::opens() const {
  std::lock_guard lock(mutex_);
  return opens_;
}

std::vector<FolderDialogRequest> FakeDialogs::folders() const {
  std::lock_guard lock(mutex_);
  return folders_;
}

std::vector<ConfirmDialogRequest> FakeDialogs::confirms() const {
  std::lock_guard lock(mutex_);
  return confirms_;
}

int FakeDialogs::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace calvisk
