/*
 * Each ask records its request, runs the show hook outside the lock and passes to show(). A close
 * requested by then delivers an empty reply, Scripted mode answers from the kind's queue, and
 * otherwise the dialog becomes a Shown in up_ with a stop callback that closes it. settle() stores
 * a reply once and delivers outside the lock: in Held only that dialog, in Nested the run of
 * answered dialogs at the back of up_, newest first. Tests find held dialogs by their index among
 * the unanswered ones.
 */
#include "platform/fake/fake_dialogs.hpp"

#include <algorithm>
#include <stdexcept>

namespace calvisk {

// A held dialog: up until answered (or closed), its answer back once due.
struct FakeDialogs::Shown {
  // Closes the dialog unanswered once its close is requested.
  struct Close {
    FakeDialogs* dialogs;
    std::weak_ptr<Shown> shown;
    void operator()() const {
      // If the dialog already has a reply, settle() ignores this close and does not count it.
      if (auto s = shown.lock()) dialogs->settle(s, Reply{}, true);
    }
  };

  explicit Shown(Deliver d) : deliver(std::move(d)) {}
  Deliver deliver;
  std::optional<Reply> reply;  // set once answered or closed
  // Emplaced only once the Shown is in up_. While it lives, a requested stop settles this dialog.
  std::optional<std::stop_callback<Close>> close;
};

template <class T>
std::optional<T> FakeDialogs::pop(std::deque<std::optional<T>>& queue) {
  // An empty queue gives nullopt, which callers read as a dismissal, just as a queued nullopt
  // does.
  if (queue.empty()) return std::nullopt;
  auto answer = std::move(queue.front());
  queue.pop_front();
  return answer;
}

void FakeDialogs::run_hook() {
  // The hook is copied under the lock and run outside it, so it may call back into this object,
  // for instance to request a close, without deadlocking on the mutex.
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    hook = hook_;
  }
  if (hook) hook();
}

void FakeDialogs::show(std::stop_token close, std::function<Reply()> scripted, Deliver deliver) {
  Mode mode;
  const bool closed = close.stop_requested();
  {
    std::lock_guard lock(mutex_);
    mode = mode_;
    if (closed) ++closed_;
  }
  if (closed) {
    // Delivers an empty reply without calling `scripted`, so no scripted answer is used up.
    deliver(Reply{});
    return;
  }
  if (mode == Mode::Scripted) {
    deliver(scripted());
    return;
  }
  auto shown = std::make_shared<Shown>(std::move(deliver));
  {
    std::lock_guard lock(mutex_);
    up_.push_back(shown);
    kept_.push_back(shown);
  }
  // Outside the lock: a close requested by now runs here and then.
  shown->close.emplace(std::move(close), Shown::Close{this, shown});
}

void FakeDialogs::settle(const std::shared_ptr<Shown>& shown, Reply reply, bool closed_unanswered) {
  std::vector<std::pair<Deliver, Reply>> due;
  {
    std::lock_guard lock(mutex_);
    // A second settle, such as a close arriving after an answer, returns with no delivery and no
    // count.
    if (shown->reply) return;
    shown->reply = std::move(reply);
    if (closed_unanswered) ++closed_;
    if (mode_ == Mode::Nested) {
      // For example, with up_ = [A, B, C]: answering A delivers nothing, answering C delivers C,
      // and answering B then delivers B and after it A.
      while (!up_.empty() && up_.back()->reply) {
        due.emplace_back(std::move(up_.back()->deliver), *up_.back()->reply);
        up_.pop_back();
      }
    } else {
      due.emplace_back(std::move(shown->deliver), *shown->reply);
      // In Held mode the dialog leaves up_ wherever it stands, and its answer goes back at once.
      std::erase(up_, shown);
    }
  }
  // Deliveries run outside the lock, so a `done` callback may ask for another dialog.
  for (auto& [deliver, answer] : due) deliver(std::move(answer));
}

void FakeDialogs::ask_save_file(const SaveDialogRequest& request, std::stop_token close, Chosen done) {
  run_hook();
  {
    std::lock_guard lock(mutex_);
    saves_.push_back(request);
  }
  show(
      std::move(close), [this] {
        std::lock_guard lock(mutex_);
        return Reply{pop(save_answers_), false};
      },
      [done = std::move(done)](Reply reply) { done(std::move(reply.chosen)); });
}

void FakeDialogs::ask_open_file(const OpenDialogRequest& request, std::stop_token close, Chosen done) {
  run_hook();
  {
    std::lock_guard lock(mutex_);
    opens_.push_back(request);
  }
  show(
      std::move(close), [this] {
        std::lock_guard lock(mutex_);
        return Reply{pop(open_answers_), false};
      },
      [done = std::move(done)](Reply reply) { done(std::move(reply.chosen)); });
}

void FakeDialogs::ask_folder(const FolderDialogRequest& request, std::stop_token close, Chosen done) {
  run_hook();
  {
    std::lock_guard lock(mutex_);
    folders_.push_back(request);
  }
  show(
      std::move(close), [this] {
        std::lock_guard lock(mutex_);
        return Reply{pop(folder_answers_), false};
      },
      [done = std::move(done)](Reply reply) { done(std::move(reply.chosen)); });
}

void FakeDialogs::confirm(const ConfirmDialogRequest& request, std::stop_token close, std::function<void(bool ok)> done) {
  run_hook();
  {
    std::lock_guard lock(mutex_);
    confirms_.push_back(request);
  }
  show(
      std::move(close), [this] {
        std::lock_guard lock(mutex_);
        // With no scripted answer left, the message answers Cancel.
        return Reply{std::nullopt, pop(confirm_answers_).value_or(false)};
      },
      [done = std::move(done)](Reply reply) { done(reply.ok); });
}

void FakeDialogs::set_mode(Mode mode) {
  std::lock_guard lock(mutex_);
  mode_ = mode;
}

std::optional<std::filesystem::path> FakeDialogs::at_once(const std::function<void(Chosen done)>& ask) {
  // Shared: a held dialog keeps its callback after this has given up.
  auto answer = std::make_shared<std::optional<std::optional<std::filesystem::path>>>();
  ask([answer](std::optional<std::filesystem::path> chosen) { *answer = std::move(chosen); });
  // In Held or Nested mode the callback has not run yet. The shared slot stays with the held
  // dialog, so a later answer writes into memory that still exists.
  if (!answer->has_value()) throw std::logic_error("a chooser answered on the spot was held up");
  return **answer;
}

std::optional<std::filesystem::path> FakeDialogs::choose_now(const SaveDialogRequest& request) {
  return at_once([&](Chosen done) { ask_save_file(request, {}, std::move(done)); });
}

std::optional<std::filesystem::path> FakeDialogs::choose_now(const OpenDialogRequest& request) {
  return at_once([&](Chosen done) { ask_open_file(request, {}, std::move(done)); });
}

std::size_t FakeDialogs::held() const {
  std::lock_guard lock(mutex_);
  // In Nested mode, answered dialogs that still wait for later ones stay in up_ but are not
  // counted.
  return static_cast<std::size_t>(std::ranges::count_if(up_, [](const auto& s) { return !s->reply; }));
}

std::shared_ptr<FakeDialogs::Shown> FakeDialogs::held_at(std::size_t index) const {
  std::lock_guard lock(mutex_);
  for (const auto& s : up_) {
    // The index counts unanswered dialogs only: with up_ = [A answered, B, C], index 0 is B.
    if (!s->reply && index-- == 0) return s;
  }
  throw std::out_of_range("no such held dialog");
}

void FakeDialogs::answer_held(std::size_t index, std::optional<std::filesystem::path> chosen) {
  settle(held_at(index), Reply{std::move(chosen), false}, false);
}

void FakeDialogs::confirm_held(std::size_t index, bool ok) { settle(held_at(index), Reply{std::nullopt, ok}, false); }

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
