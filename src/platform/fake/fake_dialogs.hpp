// Dialogs for tests. By default each kind answers at once with its next scripted answer (none left:
// dismissed); a test may instead keep dialogs up and answer them itself, in the order a platform with
// callbacks gives answers back or in the reverse order a platform of nested modal runs does. Every
// request is recorded.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "platform/dialogs.hpp"

namespace calvisk {

class FakeDialogs final : public Dialogs {
 public:
  // Scripted: a dialog answers as it is asked, with the next scripted answer of its kind.
  // Held: a dialog stays up until the test answers it (answer_held, confirm_held) or its close is requested,
  //   and its answer comes back then.
  // Nested: as Held, but an answer comes back only once every dialog opened after it has answered, as
  //   where each dialog runs in a nested loop of its own and the loops end in reverse order.
  enum class Mode { Scripted, Held, Nested };

  // A dialog whose `close` is requested before it answers (its show hook may do that) closes unanswered
  // and takes no scripted answer; one whose `close` fires while it is held closes then.
  void ask_save_file(const SaveDialogRequest& request, std::stop_token close, Chosen done) override;
  void ask_open_file(const OpenDialogRequest& request, std::stop_token close, Chosen done) override;
  void ask_folder(const FolderDialogRequest& request, std::stop_token close, Chosen done) override;
  // Answers on the calling thread (or the answering one, when held): tests have no main loop to post to.
  void confirm(const ConfirmDialogRequest& request, std::stop_token close, std::function<void(bool ok)> done) override;

  void set_mode(Mode mode);

  // A chooser asked for no page and answered on the spot, in Scripted mode: for a test of a body's two
  // steps without the dispatcher between them.
  std::optional<std::filesystem::path> choose_now(const SaveDialogRequest& request);
  std::optional<std::filesystem::path> choose_now(const OpenDialogRequest& request);

  // Scripted answers, taken in order; nullopt (or none left) is a dismissal.
  void answer_save(std::optional<std::filesystem::path> path);
  void answer_open(std::optional<std::filesystem::path> path);
  void answer_folder(std::optional<std::filesystem::path> path);
  void answer_confirm(bool ok);
  // Runs as a dialog is shown, before it answers or is held, e.g. to change the disk while "the dialog is
  // open". It runs on the asking thread.
  void on_show(std::function<void()> hook);

  // The dialogs held up and not answered yet, in the order they were shown.
  std::size_t held() const;
  // Answers the `index`-th of those (0: the one shown first): a chooser with `chosen`, a message with OK
  // when `ok`.
  void answer_held(std::size_t index, std::optional<std::filesystem::path> chosen);
  void confirm_held(std::size_t index, bool ok);

  std::vector<SaveDialogRequest> saves() const;
  std::vector<OpenDialogRequest> opens() const;
  std::vector<FolderDialogRequest> folders() const;
  std::vector<ConfirmDialogRequest> confirms() const;
  // Dialogs closed unanswered because their `close` was requested.
  int closed() const;

 private:
  struct Reply {
    std::optional<std::filesystem::path> chosen;
    bool ok = false;
  };
  using Deliver = std::function<void(Reply)>;
  struct Shown;

  // Shows a dialog: answers it at once from `scripted`, or holds it.
  void show(std::stop_token close, std::function<Reply()> scripted, Deliver deliver);
  // Settles a held dialog (a reply of nullopt: closed) and gives back the answers now due.
  void settle(const std::shared_ptr<Shown>& shown, Reply reply, bool closed_unanswered);
  std::shared_ptr<Shown> held_at(std::size_t index) const;
  // What `ask` hands its callback at once.
  static std::optional<std::filesystem::path> at_once(const std::function<void(Chosen done)>& ask);
  template <class T>
  static std::optional<T> pop(std::deque<std::optional<T>>& queue);
  void run_hook();

  mutable std::mutex mutex_;
  Mode mode_ = Mode::Scripted;
  std::deque<std::optional<std::filesystem::path>> save_answers_, open_answers_, folder_answers_;
  std::deque<std::optional<bool>> confirm_answers_;
  std::function<void()> hook_;
  std::vector<SaveDialogRequest> saves_;
  std::vector<OpenDialogRequest> opens_;
  std::vector<FolderDialogRequest> folders_;
  std::vector<ConfirmDialogRequest> confirms_;
  int closed_ = 0;
  // Held dialogs in the order they were shown, until their answer has come back.
  std::vector<std::shared_ptr<Shown>> up_;
  // Every dialog ever held: a close watch is never destroyed from inside its own callback.
  std::vector<std::shared_ptr<Shown>> kept_;
};

}  // namespace calvisk
