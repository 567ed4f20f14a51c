#include "shell/dispatcher.hpp"

#include <atomic>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/runtime.hpp"
#include "session/session_scope.hpp"
#include "session/session_store.hpp"
#include "shell/command_table.hpp"
#include "platform/pending_calls.hpp"

namespace calvisk {

namespace {

// A body (or a step of one) that throws is answered with the exception's text and one line on standard
// error, so that the page's call never stays pending. (Left alone, such a call would wait forever.)
template <class Body>
auto guarded(std::string_view name, Body body) -> decltype(body()) {
  using Result = decltype(body());
  try {
    return body();
  } catch (const std::exception& e) {
    std::cerr << "calvisk: command " << name << " failed: " << e.what() << "\n";
    return Result(CommandResult(std::unexpected(std::string(e.what()))));
  } catch (...) {
    std::cerr << "calvisk: command " << name << " failed: unknown exception\n";
    return Result(CommandResult(std::unexpected(std::string("unknown exception"))));
  }
}

CommandResult run_sync(const CommandRow& row, const CommandContext& context, const InvokePayload& args) {
  return guarded(row.name, [&] { return row.handler(context, args); });
}

// The answer of a call whose page went before its body ran; nobody reads it.
constexpr std::string_view kPageGone = "请求已取消：发出它的页面已关闭";

Runtime& runtime_of(const CommandServices& services) {
  return services.runtime ? *services.runtime : Runtime::instance();
}

using Answer = std::function<void(CommandResult)>;
using PageRef = std::weak_ptr<const PageLife>;

// What an async body runs with; shared by its thread and the watcher that may settle it first.
struct BodyCall {
  const CommandRow* row;
  CommandContext context;
  InvokePayload payload;
};

// Starts the body of an accepted call off the main thread; `answer` gets its result. The arguments are
// read inside the task. The runtime catches what a body throws (one line on standard error) and hands it
// over as the error result, which is answered too. While the body waits for a thread, its outcome is
// settled without it once known: a call dropped as its page went, or overtaken (a newer sign-in), is
// answered; a call whose session ended runs at once (its body reads its argument first and then finds the
// session gone, so a bad argument is answered as such).
void start_body(const CommandRow& row, CommandContext context, InvokePayload payload, std::shared_ptr<TaskContext> task,
                Answer answer) {
  Runtime& runtime = runtime_of(context.services);
  SessionStore* session = row.session == CommandSession::Bound ? context.services.session : nullptr;
  if (session) accept_session(*task, *session);
  if (row.accept) row.accept(context, payload, *task);
  auto call = std::make_shared<const BodyCall>(BodyCall{&row, std::move(context), std::move(payload)});
  // A body that never runs is answered by its row, if it says how, rather than with the busy text. The
  // flag is set by the body's first step, on whichever thread runs it, before its answer is given.
  std::shared_ptr<std::atomic<bool>> ran;
  if (row.unrun) {
    ran = std::make_shared<std::atomic<bool>>(false);
    answer = [answer = std::move(answer), ran, task, unrun = row.unrun](CommandResult result) {
      answer(ran->load() ? std::move(result) : unrun(*task));
    };
  }
  auto known = [call, task, session]() -> std::optional<KnownOutcome> {
    if (task->dropped()) return KnownOutcome::answer(std::string(kPageGone));
    if (call->row->superseded) {
      if (auto text = call->row->superseded(call->context, *task)) return KnownOutcome::answer(std::move(*text));
    }
    if (session && accepted_session_refusal(*task, *session)) return KnownOutcome::run_at_once();
    return std::nullopt;
  };
  auto body = [call, ran, task]() -> CommandResult {
    // A call whose page went before its body began is dropped: nothing of it is sent or saved.
    const bool dropped = call->row->begins == CommandBegins::WithBody ? !task->begin() : task->dropped();
    if (dropped) return std::unexpected(std::string(kPageGone));
    if (ran) ran->store(true);
    return call->row->handler(call->context, call->payload);
  };
  if (row.thread == CommandThread::Account) {
    runtime.spawn_account_command(std::move(task), std::move(body), std::move(answer), std::move(known));
  } else {
    runtime.spawn_command(std::move(task), std::move(body), std::move(answer), std::move(known));
  }
}

struct LaneCall {
  const CommandRow* row;
  CommandContext context;
  std::shared_ptr<TaskContext> task;
  PageRef page;
  Answer answer;
};

// Shows the question's dialog; `chosen` gets its answer. It closes unanswered should the call's page go.
void show(Dialogs& dialogs, const UserQuestion& question, std::stop_token page_gone, Dialogs::Chosen chosen) {
  if (const auto* save = std::get_if<SaveDialogRequest>(&question.dialog)) {
    dialogs.ask_save_file(*save, std::move(page_gone), std::move(chosen));
  } else if (const auto* open = std::get_if<OpenDialogRequest>(&question.dialog)) {
    dialogs.ask_open_file(*open, std::move(page_gone), std::move(chosen));
  } else {
    dialogs.ask_folder(std::get<FolderDialogRequest>(question.dialog), std::move(page_gone), std::move(chosen));
  }
}

struct OpenQuestion;

// Settles a question whose page went, without waiting for its dialog to come back: a platform may hand a
// dialog's answer back only once the dialogs opened after it have closed, and the call's key is not theirs
// to hold. Posted, as the page is ended from inside the shell.
struct SettleGone {
  std::weak_ptr<OpenQuestion> open;
  Shell* app;
  void operator()() const;
};

// A question on screen. It holds the call's key until it is settled, once: by the user's choice, or by its
// page going, whichever comes first.
struct OpenQuestion {
  std::shared_ptr<LaneCall> call;
  KeyedLanes::Turn turn;
  std::atomic<bool> settled{false};
  std::optional<std::stop_callback<SettleGone>> watch;

  bool settle() { return !settled.exchange(true); }
  void answer_gone() {
    call->answer(std::unexpected(std::string(kPageGone)));
    turn.release();
  }
};

void SettleGone::operator()() const {
  auto gone = [open = open] {
    if (auto o = open.lock(); o && o->settle()) o->answer_gone();
  };
  if (app) {
    app->post(std::move(gone));
  } else {
    gone();
  }
}

// Answers a step, or shows its question on the main thread and queues the rest on the call's key with
// the choice. Meanwhile no thread is held, only the key. A question of a page that went before its dialog
// was answered starts nothing: its dialog closes (or is never shown), the rest of the body never runs, and
// its key is free as soon as the page is gone.
void settle(std::shared_ptr<LaneCall> call, KeyedLanes& lanes, KeyedLanes::Turn turn, CommandStep step) {
  if (auto* result = std::get_if<CommandResult>(&step)) {
    call->answer(std::move(*result));
    return;
  }
  auto question = std::make_shared<UserQuestion>(std::move(std::get<UserQuestion>(step)));
  Dialogs* dialogs = call->context.services.dialogs;
  Shell* app = call->context.services.app;
  if (!dialogs) {
    call->answer(std::unexpected(std::string("the client was started without its dialogs")));
    return;
  }
  // Shared, as the main loop's posts are copyable; dropped unasked (the loop gone), it lets the key go.
  auto held = std::make_shared<KeyedLanes::Turn>(std::move(turn));
  auto ask = [call, &lanes, dialogs, question, held, app] {
    const auto page = call->page.lock();
    if (page && page->gone()) {
      call->answer(std::unexpected(std::string(kPageGone)));
      return;
    }
    auto open = std::make_shared<OpenQuestion>(call, std::move(*held));
    if (page) open->watch.emplace(page->gone_token(), SettleGone{open, app});
    auto chosen = [open, &lanes, question](std::optional<std::filesystem::path> chosen) {
      if (!open->settle()) return;
      if (const auto page = open->call->page.lock(); page && page->gone()) {
        open->answer_gone();
        return;
      }
      lanes.resume(std::move(open->turn),
                    [call = open->call, &lanes, question, chosen = std::move(chosen)](KeyedLanes::Turn turn) mutable {
                      CurrentTaskScope scope(call->task.get());
                      CommandStep rest =
                          guarded(call->row->name, [&]() -> CommandStep { return question->then(std::move(chosen)); });
                      settle(call, lanes, std::move(turn), std::move(rest));
                    });
    };
    try {
      show(*dialogs, *question, page ? page->gone_token() : std::stop_token(), std::move(chosen));
    } catch (const std::exception& e) {
      if (!open->settle()) return;
      std::cerr << "calvisk: command " << call->row->name << " failed: " << e.what() << "\n";
      call->answer(std::unexpected(std::string(e.what())));
    }
  };
  if (app) {
    app->post(std::move(ask));
  } else {
    ask();  // no main loop to ask from (a bare dispatcher in a test or a tool)
  }
}

// Runs a Lane body off the main thread in its key's order and answers when it ends, with what the main
// thread would have answered. The key is read from the arguments on the lanes' own thread. A call stopped
// with its page keeps its place in its key's order, so that what follows it still follows, but runs
// nothing when its turn comes.
void start_on_lane(const CommandRow& row, CommandContext context, InvokePayload payload, std::shared_ptr<TaskContext> task,
                   PageRef page, Answer answer) {
  Runtime& runtime = runtime_of(context.services);
  KeyedLanes& lanes = runtime.keyed_lanes();
  auto call = std::make_shared<LaneCall>(
      LaneCall{&row, std::move(context), std::move(task), std::move(page), std::move(answer)});
  auto args = std::make_shared<const InvokePayload>(std::move(payload));
  lanes.submit(
      [order = row.order, args]() { return order ? order(*args) : std::string(); },
      [call, &lanes, args](KeyedLanes::Turn turn) {
        if (call->task->cancelled()) {
          call->answer(std::unexpected(std::string(kPageGone)));
          return;
        }
        CurrentTaskScope scope(call->task.get());
        const CommandRow& row = *call->row;
        CommandStep step = guarded(row.name, [&]() -> CommandStep {
          if (row.asks) return row.asks(call->context, *args);
          return row.handler(call->context, *args);
        });
        settle(call, lanes, std::move(turn), std::move(step));
      });
}

// What becomes of an accepted call once its page goes. An async call whose body has not begun is dropped:
// its share comes back at once and its waits stop. A call that has begun (or a lane call, which keeps its
// turn) runs on, counted from then on in the process's slice of such calls, unless its row stops it or the
// slice has no room for it: then its task stops, and as its waits end within 100 ms, its share comes back
// at once, so that the next page is taken (and waits that long for a thread at most).
struct WhenPageGoes {
  std::weak_ptr<TaskContext> task;
  std::shared_ptr<PendingCalls::Admission> admission;
  bool droppable;  // an async call, whose body may not have begun yet
  bool stops;      // its row stops it with its page
  void operator()() const {
    auto t = task.lock();
    if (!t) return;
    if (droppable && t->drop()) {
      admission->release();
      t->cancel();
      return;
    }
    if (!stops && admission->run_on()) return;
    admission->release();
    t->cancel();
  }
};
using PageWatch = std::stop_callback<WhenPageGoes>;

PendingKind pending_kind(const CommandRow& row) {
  if (row.kind == CommandKind::Sync) return PendingKind::Other;
  return row.thread == CommandThread::Account ? PendingKind::Account : PendingKind::CommandThread;
}

// The threads a call of that kind shares with every other.
std::size_t thread_pool(const CommandRow& row, Runtime& runtime) {
  switch (pending_kind(row)) {
    case PendingKind::CommandThread:
      return runtime.command_thread_bound();
    case PendingKind::Account:
      return runtime.account_thread_bound();
    case PendingKind::Other:
    case PendingKind::Kept:
      break;
  }
  return 0;
}

}  // namespace

bool invoke_handler(CommandInvocation& call, const CommandServices& services) {
  return invoke_handler(call, services, command_table());
}

bool invoke_handler(CommandInvocation& call, const CommandServices& services, const CommandTable& table) {
  const CommandRow* row = table.find(call.command);
  if (!row) return false;
  auto answer = std::move(call.answer);
  if (row->kind == CommandKind::Sync && row->thread == CommandThread::Main) {
    CommandContext context{row->name, std::move(call.window_label), services};
    answer(run_sync(*row, context, call.payload));
    return true;
  }

  // The call leaves the main thread: it counts against its window's bounds and the process's until it is
  // answered, and a body that needs a thread against the window's share of them.
  PendingCalls& pending = services.pending_calls ? *services.pending_calls : PendingCalls::process();
  Runtime& runtime = runtime_of(services);
  auto admission = pending.admit(call.page ? call.page->window() : call.window_label, payload_bytes(call.payload),
                                 pending_kind(*row), thread_pool(*row, runtime),
                                 row->admission == CommandAdmission::Always);
  if (!admission) {
    answer(std::unexpected(std::string(admission.error())));
    return true;
  }
  auto task = TaskContext::create();
  std::shared_ptr<PageWatch> watch;
  if (call.page) {
    task->set_page_gone(call.page->gone_token());
    watch = std::make_shared<PageWatch>(
        call.page->gone_token(),
        WhenPageGoes{task, *admission, row->kind == CommandKind::Async, row->gone == PageGone::Stop});
  }
  // The call's share goes back, and its page stops watching it, as it is answered (or if it never could be).
  answer = [answer = std::move(answer), admission = std::move(*admission), watch = std::move(watch)](
               CommandResult result) mutable {
    watch.reset();
    admission.reset();
    answer(std::move(result));
  };
  CommandContext context{row->name, std::move(call.window_label), services};
  if (row->kind == CommandKind::Sync) {
    start_on_lane(*row, std::move(context), std::move(call.payload), std::move(task), call.page, std::move(answer));
  } else {
    start_body(*row, std::move(context), std::move(call.payload), std::move(task), std::move(answer));
  }
  return true;
}

void dispatch_page_calls(Shell& shell, const CommandServices& services) {
  shell.set_invoke_handler([&services](Invocation invocation) {
    InvokeReply reply = invocation.reply;
    CommandInvocation call{std::move(invocation.command), std::move(invocation.payload),
                           std::move(invocation.window_label),
                           [reply](CommandResult result) {
                             if (result) {
                               reply.reply(std::move(*result));
                             } else {
                               reply.reject(std::move(result.error()));
                             }
                           },
                           std::move(invocation.page)};
    if (!invoke_handler(call, services)) reply.reject(command_not_found_text(call.command));
  });
}

}  // namespace calvisk
