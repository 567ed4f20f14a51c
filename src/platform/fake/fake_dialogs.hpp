// Dialogs answered from a script, for tests: each kind pops its next scripted answer (none left:
// dismissed) and every request is recorded.
#pragma once

#include <deque>
#include <mutex>

#include "platform/dialogs.hpp"

namespace calvisk {

class FakeDialogs final : public Dialogs {
 public:
  // A chooser whose `close` is requested by the time it would answer (its show hook may do that) is
  // closed unanswered and takes no scripted answer.
  std::optional<std::filesystem::path> save_file(const SaveDialogRequest& request, std::stop_token close = {}) override;
  std::optional<std::filesystem::path> open_file(const OpenDialogRequest& request, std::stop_token close = {}) override;
  std::optional<std::filesystem::path> pick_folder(const FolderDialogRequest& request) override;
  // Answers at once on the calling thread (tests have no main loop to post to).
  void confirm(const ConfirmDialogRequest& request, std::function<void(bool ok)> done) override;

  // Scripted answers, taken in order; nullopt (or none left) is a dismissal.
  void answer_save(std::optional<std::filesystem::path> path);
  void answer_open(std::optional<std::filesystem::path> path);
  void answer_folder(std::optional<std::filesystem::path> path);
  void answer_confirm(bool ok);
  // Runs before a chooser answers, e.g. to change the disk while "the dialog is open".
  void on_show(std::function<void()> hook);

  std::vector<SaveDialogRequest> saves() const;
  std::vector<OpenDialogRequest> opens() const;
  std::vector<FolderDialogRequest> folders() const;
  std::vector<ConfirmDialogRequest> confirms() const;
  // Choosers closed unanswered because their `close` was requested.
  int closed() const;

 private:
  template <class T>
  static std::optional<T> pop(std::deque<std::optional<T>>& queue);
  void run_hook();

  mutable std::mutex mutex_;
  std::deque<std::optional<std::filesystem::path>> save_answers_, open_answers_, folder_answers_;
  std::deque<std::optional<bool>> confirm_answers_;
  std::function<void()> hook_;
  std::vector<SaveDialogRequest> saves_;
  std::vector<OpenDialogRequest> opens_;
  std::vector<FolderDialogRequest> folders_;
  std::vector<ConfirmDialogRequest> confirms_;
  int closed_ = 0;
};

}  // namespace calvisk
