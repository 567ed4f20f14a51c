#pragma once
// The command table: every command the pages can call, with its kind and its handler. A handler reads
// its arguments in table order with the readers of command_args.hpp (the first failure is the answer)
// and then runs the command's body. Adding a command is one row plus its handler.
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/task_context.hpp"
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

// Where a sync command's body runs. Main: at once, on the main thread; for windows, dialogs alone and
// state in memory. Lane: off the main thread on the runtime's ordered lane, answered when it ends; for a
// body that touches files or takes a lock a worker may hold, which may wait (a slow folder, an fsync, a
// writer's retry pause) and must never hold the window while it does. Lane bodies run one at a time in the
// order the pages sent them, so an export's start, chunks and finish, or a save then a load, stay in order.
// A dialog such a body shows still opens on the main thread, and the body waits for the user's choice.
enum class CommandThread { Main, Lane };

using CommandHandler = std::function<CommandResult(const CommandContext& call, const InvokePayload& args)>;
// A step of an async command run as the call is accepted, on the caller's thread before the body starts:
// what must be reachable while the body has yet to start. It notes what it needs on the body's context.
using CommandAccept = std::function<void(const CommandContext& call, const InvokePayload& args, TaskContext& task)>;

struct CommandRow {
  std::string_view name;
  CommandKind kind;
  CommandHandler handler;
  CommandSession session = CommandSession::Free;
  CommandThread thread = CommandThread::Main;  // sync commands only
  CommandAccept accept = nullptr;               // async commands only
};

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
