#include "shell/dispatcher.hpp"

#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

#include "core/runtime.hpp"
#include "session/session_scope.hpp"
#include "shell/command_table.hpp"
#include "shell/main_thread_dialogs.hpp"
#include "shell/pending_calls.hpp"

namespace calvisk {

namespace {

// A body that throws is answered with the exception's text and one line on standard error, so that the
// page's call never stays pending. (Left alone, such a call would wait forever.)
CommandResult run_sync(const CommandRow& row, const CommandContext& context, const InvokePayload& args) {
  try {
    return row.handler(context, args);
  } catch (const std::exception& e) {
    std::cerr << "calvisk: command " << row.name << " failed: " << e.what() << "\n";
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    std::cerr << "calvisk: command " << row.name << " failed: unknown exception\n";
    return std::unexpected(std::string("unknown exception"));
  }
}

// Starts the body of an accepted call off the main thread; `answer` gets its result. The arguments are
// read inside the task. The runtime catches what a body throws (one line on standard error) and hands it
// over as the error result, which is answered too.
void start_body(const CommandRow& row, CommandContext context, InvokePayload payload,
                std::function<void(CommandResult)> answer) {
  Runtime& runtime = context.services.runtime ? *context.services.runtime : Runtime::instance();
  auto task = TaskContext::create();
  if (row.session == CommandSession::Bound && context.services.session) {
    accept_session(*task, *context.services.session);
  }
  if (row.accept) row.accept(context, payload, *task);
  runtime.spawn_command(
      std::move(task),
      [row = &row, context = std::move(context), payload = std::move(payload)]() -> CommandResult {
        return row->handler(context, payload);
      },
      std::move(answer));
}

// Runs a sync body on the ordered lane and answers when it ends, with what the main thread would have
// answered. A dialog the body shows opens on the main thread.
void start_on_lane(const CommandRow& row, CommandContext context, InvokePayload payload,
                   std::function<void(CommandResult)> answer) {
  Runtime& runtime = context.services.runtime ? *context.services.runtime : Runtime::instance();
  std::shared_ptr<MainThreadDialogs> dialogs;
  if (context.services.app && context.services.dialogs) {
    dialogs = std::make_shared<MainThreadDialogs>(*context.services.app, *context.services.dialogs);
    context.services.dialogs = dialogs.get();
  }
  runtime.spawn_ordered(
      TaskContext::create(),
      [row = &row, context = std::move(context), payload = std::move(payload),
       dialogs = std::move(dialogs)]() -> CommandResult {
        (void)dialogs;  // held for the body, whose services point at it
        return run_sync(*row, context, payload);
      },
      std::move(answer));
}

}  // namespace

bool invoke_handler(CommandInvocation& call, const CommandServices& services) {
  return invoke_handler(call, services, command_table());
}

bool invoke_handler(CommandInvocation& call, const CommandServices& services, const CommandTable& table) {
  const CommandRow* row = table.find(call.command);
  if (!row) return false;
  auto answer = std::move(call.answer);
  if (row->kind == CommandKind::Async || row->thread == CommandThread::Lane) {
    PendingCalls& pending = services.pending_calls ? *services.pending_calls : PendingCalls::process();
    auto admission = pending.admit(call.window_label, payload_bytes(call.payload));
    if (!admission) {
      answer(std::unexpected(std::string(kTooManyPendingCalls)));
      return true;
    }
    // The call's share goes back as it is answered (or if it never could be).
    answer = [answer = std::move(answer), admission = std::move(admission)](CommandResult result) mutable {
      admission.reset();
      answer(std::move(result));
    };
  }
  CommandContext context{row->name, std::move(call.window_label), services};

  if (row->kind == CommandKind::Sync && row->thread == CommandThread::Lane) {
    start_on_lane(*row, std::move(context), std::move(call.payload), std::move(answer));
    return true;
  }
  if (row->kind == CommandKind::Sync) {
    answer(run_sync(*row, context, call.payload));
    return true;
  }

  start_body(*row, std::move(context), std::move(call.payload), std::move(answer));
  return true;
}

}  // namespace calvisk
