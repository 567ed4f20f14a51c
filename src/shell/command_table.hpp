#pragma once
// The command table: every command the pages can call, with its kind and its handler. A handler reads
// its arguments in table order with the readers of command_args.hpp (the first failure is the answer)
// and then runs the command's body. Adding a command is one row plus its handler.
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/task_context.hpp"
#include "platform/dialogs.hpp"
#include "shell/command_args.hpp"
#include "shell/dispatcher.hpp"

namespace calvisk {

enum class CommandKind { Sync, Async };

// Whether an async command's body runs in the session it was sent in (run_in_session): the dispatcher
// then takes that session when it accepts the call.
enum class CommandSession { Free, Bound };

// One call as its handler sees it.
struct CommandContext {
  std::string_view command;  // the table's own copy of the name
  std::string window_label;
  CommandServices services;
};

// Where a command's body runs. A sync command's: Main, at once on the main thread, for windows, dialogs
// alone and state in memory; or Lane, off the main thread on the runtime's keyed lanes, answered when it
// ends, for a body that touches files or takes a lock a worker may hold, which may wait (a slow folder, an
// fsync, a writer's retry pause) and must never hold the window while it does.
// An async command's: on a command thread (Main, the default, stands for that), or Account, on the threads
// of the account service's commands, which no other call can take.
enum class CommandThread { Main, Lane, Account };

// What becomes of a call that left the main thread when its page goes before it is answered. Its answer
// goes nowhere either way; what differs is the body. Stop: its waits stop and it ends early, for a body
// whose result lives only in its answer (a listing, a status, a read, a poll that keeps nothing). RunOn:
// it runs to its end, for a body that leaves the user something (a saved image, a task created or its
// record, a downloaded file, an export, work the user pays for). A dialog that a call of either kind has
// not had answered yet is closed, and nothing is started for the gone page.
enum class PageGone { RunOn, Stop };

// When an async call's body has begun, after which a page that goes no longer drops the call. WithBody: as
// its body starts on its thread. InBody: when the body says so (TaskContext::begin), for a body that first
// waits for its turn (a place in the generation queue) and must be dropped while it waits. A row's accept
// step may begin the call already (a logout has begun once it is taken).
enum class CommandBegins { WithBody, InBody };

// Whether a call is refused past its page's and the process's bounds on pending calls (Bounded), or is
// always taken and only counted (Always: a sign-in and a logout, which no pending work may stand in the
// way of).
enum class CommandAdmission { Bounded, Always };

// The order a Lane body keeps: its key, read from the arguments (never from the disk). Bodies of one key
// run one after another in the order the pages sent them; bodies of different keys, or without a key
// (null rule or empty key), run side by side. So an export's start, chunks and finish, or a save then a
// load of one project, stay in order, while a heavy body holds up only what must follow it.
using CommandOrder = std::string (*)(const InvokePayload& args);

using CommandHandler = std::function<CommandResult(const CommandContext& call, const InvokePayload& args)>;
// A step of an async command run as the call is accepted, on the caller's thread before the body starts:
// what must be reachable while the body has yet to start. It notes what it needs on the body's context.
using CommandAccept = std::function<void(const CommandContext& call, const InvokePayload& args, TaskContext& task)>;
// The answer of an accepted async call whose body never got a thread (none came free in time, or none
// could be started), instead of the busy text; `task` holds what the accept step noted.
using CommandUnrun = std::function<CommandResult(TaskContext& task)>;

// The answer of an accepted async call that waits for its thread once it need not run any more (a sign-in
// that a newer one overtook); nullopt while it should still run.
using CommandSuperseded = std::function<std::optional<std::string>(const CommandContext& call, TaskContext& task)>;

// A question for the user in the middle of a Lane body: the dialog is shown on the main thread, holding
// nothing but the call's own key, and `then` runs off the main thread with the choice (nullopt when the
// dialog was dismissed).
struct UserQuestion {
  std::variant<SaveDialogRequest, OpenDialogRequest, FolderDialogRequest> dialog;
  std::move_only_function<CommandResult(std::optional<std::filesystem::path> chosen)> then;
};

// What the first step of a body that asks the user gives: the answer at once, or its question.
using CommandStep = std::variant<CommandResult, UserQuestion>;
using AskingHandler = std::function<CommandStep(const CommandContext& call, const InvokePayload& args)>;

struct CommandRow {
  std::string_view name;
  CommandKind kind;
  CommandHandler handler;  // null for a body that asks the user (`asks`)
  CommandSession session = CommandSession::Free;
  CommandThread thread = CommandThread::Main;
  CommandOrder order = nullptr;    // Lane commands only
  AskingHandler asks = nullptr;    // Lane commands that show a dialog, instead of `handler`
  CommandAccept accept = nullptr;  // async commands only
  PageGone gone = PageGone::RunOn;  // calls that leave the main thread only
  CommandAdmission admission = CommandAdmission::Bounded;
  CommandUnrun unrun = nullptr;  // async commands only
  CommandBegins begins = CommandBegins::WithBody;  // async commands only
  CommandSuperseded superseded = nullptr;  // async commands only
};

// Whether the command is always taken, whatever its page and the process have pending.
bool command_always_taken(std::string_view name);

class CommandTable {
 public:
  explicit CommandTable(std::vector<CommandRow> rows);

  // Exact, case-sensitive, byte-for-byte match; null when no row has this name.
  const CommandRow* find(std::string_view name) const;
  std::span<const CommandRow> rows() const { return rows_; }

 private:
  std::vector<CommandRow> rows_;  // sorted by name
};

// The application's commands.
const CommandTable& command_table();

}  // namespace calvisk
