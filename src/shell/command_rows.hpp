#pragma once
// What the command table's row files share: each subsystem's rows live in their own file
// (command_rows_<subsystem>.cpp) and command_table() joins them.
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "shell/command_table.hpp"

namespace calvisk {

class SessionStore;

namespace rows {

using Args = InvokePayload;

// Hands a successfully read argument to `next`; a failed read is the answer.
template <class T, class Next>
CommandResult then(std::expected<T, std::string> read, Next&& next) {
  if (!read) return std::unexpected(std::move(read.error()));
  return std::forward<Next>(next)(std::move(*read));
}

// As `then`, for a body that may ask the user (a Lane row's `asks`).
template <class T, class Next>
CommandStep then_ask(std::expected<T, std::string> read, Next&& next) {
  if (!read) return CommandResult(std::unexpected(std::move(read.error())));
  return std::forward<Next>(next)(std::move(*read));
}

// A row whose result lives only in its answer: a call of it stops when its page goes.
inline CommandRow answer_only(CommandRow row) {
  row.gone = PageGone::Stop;
  return row;
}

inline Shell& app(const CommandContext& c) { return *c.services.app; }
inline SessionStore& session(const CommandContext& c) { return *c.services.session; }

}  // namespace rows

std::vector<CommandRow> history_command_rows();
std::vector<CommandRow> imagegen_command_rows();
std::vector<CommandRow> video_command_rows();
std::vector<CommandRow> video_provider_command_rows();
std::vector<CommandRow> modeling_command_rows();
std::vector<CommandRow> update_command_rows();

}  // namespace calvisk
