#include "shell/command_table.hpp"

#include <algorithm>
#include <iterator>

#include "session/account_forms.hpp"
#include "session/account_queries.hpp"
#include "session/heartbeat.hpp"
#include "session/installation_key.hpp"
#include "session/logout.hpp"
#include "session/session_store.hpp"
#include "session/session_texts.hpp"
#include "session/sign_in.hpp"
#include "shell/command_rows.hpp"
#include "shell/external_link_command.hpp"
#include "shell/history_drag_payload.hpp"
#include "shell/image_viewer_state.hpp"
#include "shell/request_records_account.hpp"
#include "shell/window_commands.hpp"

namespace calvisk {

namespace {

using nlohmann::json;
using namespace rows;

// --- windows ---

CommandResult open_history_window_row(const CommandContext& c, const Args&) { return open_history_window(app(c)); }

CommandResult close_history_window_row(const CommandContext& c, const Args&) { return close_history_window(app(c)); }

CommandResult open_retouch_window_row(const CommandContext& c, const Args& args) {
  return then(read_text_arg(c.command, "requestId", args), [&](std::string request_id) {
    return then(read_json_arg(c.command, "request", args), [&](json request) {
      return open_retouch_window(app(c), *c.services.retouch_page, request_id, std::move(request));
    });
  });
}

CommandResult close_retouch_window_row(const CommandContext& c, const Args& args) {
  // The id is required but the window is the same whatever it says.
  return then(read_text_arg(c.command, "requestId", args), [&](const std::string&) {
    return close_retouch_window(app(c));
  });
}

CommandResult focus_main_window_row(const CommandContext& c, const Args&) { return focus_main_window(app(c)); }

CommandResult set_window_fullscreen_row(const CommandContext& c, const Args& args) {
  return then(read_bool_arg(c.command, "fullscreen", args), [&](bool fullscreen) {
    return set_window_fullscreen(app(c), c.window_label, fullscreen);
  });
}

CommandResult get_window_fullscreen_row(const CommandContext& c, const Args&) {
  return get_window_fullscreen(app(c), c.window_label);
}

// --- image viewer and drag payload ---

CommandResult open_image_viewer_window_row(const CommandContext& c, const Args& args) {
  return then(read_text_arg(c.command, "viewerId", args), [&](const std::string&) {
    return then(read_json_arg(c.command, "state", args), [&](json state) {
      return open_image_viewer_window(app(c), *c.services.viewer_states, std::move(state));
    });
  });
}

CommandResult close_image_viewer_window_row(const CommandContext& c, const Args& args) {
  return then(read_text_arg(c.command, "viewerId", args), [&](const std::string&) {
    return close_image_viewer_window(app(c), *c.services.viewer_states);
  });
}

CommandResult get_image_viewer_state_row(const CommandContext& c, const Args& args) {
  return then(read_text_arg(c.command, "viewerId", args), [&](const std::string& viewer_id) {
    return get_image_viewer_state(*c.services.viewer_states, viewer_id);
  });
}

CommandResult set_history_drag_payload_row(const CommandContext& c, const Args& args) {
  return then(read_json_arg(c.command, "payload", args), [&](const json& payload) {
    return set_history_drag_payload(*c.services.drag_payload, payload);
  });
}

CommandResult get_history_drag_payload_row(const CommandContext& c, const Args&) {
  return get_history_drag_payload(*c.services.drag_payload);
}

CommandResult clear_history_drag_payload_row(const CommandContext& c, const Args&) {
  return clear_history_drag_payload(*c.services.drag_payload);
}

// --- shared utilities ---

CommandResult open_external_url_row(const CommandContext& c, const Args& args) {
  return then(read_text_arg(c.command, "url", args), [&](const std::string& url) {
    return open_external_url(*c.services.opener, url);
  });
}

// --- account ---

// A newer sign-in overtakes the older ones as it is accepted: those still waiting for a thread are answered
// "SESSION_CANCELLED" there and then, and one under way is stopped, so that a storm of sign-ins holds one
// thread and no more.
struct SignInTurn {
  std::uint64_t turn = 0;  // none outside a command
};

void client_login_accept(const CommandContext& c, const Args&, TaskContext& task) {
  task.local<SignInTurn>().turn = session(c).take_sign_in_turn();
}

std::optional<std::string> client_login_superseded(const CommandContext& c, TaskContext& task) {
  if (!session(c).sign_in_overtaken(task.local<SignInTurn>().turn)) return std::nullopt;
  return std::string(kSessionCancelled);
}

CommandResult client_login_row(const CommandContext& c, const Args& args) {
  TaskContext* task = TaskContext::current();
  const std::uint64_t turn = task ? task->local<SignInTurn>().turn : 0;
  SessionStore& store = session(c);
  const auto overtaken = [&store, turn] { return turn != 0 && store.sign_in_overtaken(turn); };
  // One overtaken before it began leaves the session alone: it would sign the newer one out.
  if (overtaken()) return std::unexpected(std::string(kSessionCancelled));
  std::optional<TaskContext::StopScope> stop;
  if (task) stop.emplace(task->push_stop(overtaken));
  auto result = then(read_client_login_request_arg(c.command, "request", args), [&](const ClientLoginRequest& request) {
    return client_login(store, InstallationKeySource{c.services.folders, c.services.protection}, request);
  });
  if (!result && overtaken()) return std::unexpected(std::string(kSessionCancelled));
  return result;
}

CommandResult client_heartbeat_row(const CommandContext& c, const Args& args) {
  // The record must decode, but the round works from the stored session alone.
  return then(read_client_heartbeat_request_arg(c.command, "request", args), [&](const ClientHeartbeatRequest&) {
    return client_heartbeat(session(c));
  });
}

CommandResult client_config_row(const CommandContext& c, const Args& args) {
  return then(read_client_config_request_arg(c.command, "request", args), 
      [](const ClientConfigRequest& request) { return client_config(request); });
}

CommandResult client_status_row(const CommandContext& c, const Args& args) {
  return then(read_client_status_request_arg(c.command, "request", args), 
      [&](const ClientStatusRequest& request) { return client_status(session(c), request); });
}

CommandResult client_models_row(const CommandContext& c, const Args& args) {
  return then(read_client_models_request_arg(c.command, "request", args), 
      [&](const ClientModelsRequest& request) { return client_models(session(c), request); });
}

CommandResult client_register_row(const CommandContext& c, const Args& args) {
  return then(read_client_register_request_arg(c.command, "request", args), 
      [](const ClientRegisterRequest& request) { return client_register(request); });
}

CommandResult client_validate_invite_row(const CommandContext& c, const Args& args) {
  return then(read_client_invite_validation_request_arg(c.command, "request", args), 
      [](const ClientInviteValidationRequest& request) { return client_validate_invite(request); });
}

CommandResult client_latency_row(const CommandContext& c, const Args&) { return client_latency(session(c)); }

// A logout is always taken, whatever the page has pending: the local session ends as the call is
// accepted, before any wait for a thread, so that every call of that session ends at once; only telling
// the service waits for a thread, and is skipped (released false) when none can be had.
struct EndedSession {
  std::optional<SessionState> session;
  bool taken = false;  // by the accept step
};

void client_logout_accept(const CommandContext& c, const Args&, TaskContext& task) {
  EndedSession& ended = task.local<EndedSession>();
  ended.session = end_stored_session(session(c));
  ended.taken = true;
  task.begin();  // the release to the service still goes should its page go now
}

CommandResult client_logout_row(const CommandContext& c, const Args&) {
  TaskContext* task = TaskContext::current();
  if (!task || !task->local<EndedSession>().taken) return client_logout(session(c));
  return release_ended_session(task->local<EndedSession>().session);
}

CommandResult client_logout_unrun(TaskContext& task) {
  return release_ended_session(task.local<EndedSession>().session, kLogoutWait, false);
}

std::vector<CommandRow> application_rows() {
  using enum CommandKind;
  using enum CommandSession;
  using enum CommandThread;
  using enum CommandAdmission;
  return {
      {"open_history_window", Sync, open_history_window_row},
      {"close_history_window", Sync, close_history_window_row},
      {"open_retouch_window", Sync, open_retouch_window_row},
      {"close_retouch_window", Sync, close_retouch_window_row},
      {"focus_main_window", Sync, focus_main_window_row},
      {"set_window_fullscreen", Sync, set_window_fullscreen_row},
      {"get_window_fullscreen", Sync, get_window_fullscreen_row},
      {"open_image_viewer_window", Sync, open_image_viewer_window_row},
      {"close_image_viewer_window", Sync, close_image_viewer_window_row},
      {"get_image_viewer_state", Sync, get_image_viewer_state_row},
      {"set_history_drag_payload", Sync, set_history_drag_payload_row},
      {"get_history_drag_payload", Sync, get_history_drag_payload_row},
      {"clear_history_drag_payload", Sync, clear_history_drag_payload_row},
      {"open_external_url", Async, open_external_url_row},
      // The account service's commands: threads of their own. A sign-in, a registration and a heartbeat
      // leave a session (or an account) behind, so they run on when their page goes; a sign-in and a
      // logout are never refused for what is pending.
      {.name = "client_login",
       .kind = Async,
       .handler = client_login_row,
       .thread = Account,
       .accept = client_login_accept,
       .admission = Always,
       .superseded = client_login_superseded},
      {"client_heartbeat", Async, client_heartbeat_row, Free, Account},
      answer_only({"client_config", Async, client_config_row, Free, Account}),
      answer_only({"client_status", Async, client_status_row, Bound, Account}),
      answer_only({"client_models", Async, client_models_row, Bound, Account}),
      {"client_register", Async, client_register_row, Free, Account},
      answer_only({"client_validate_invite", Async, client_validate_invite_row, Free, Account}),
      answer_only({"client_latency", Async, client_latency_row, Bound, Account}),
      {.name = "client_logout",
       .kind = Async,
       .handler = client_logout_row,
       .thread = Account,
       .accept = client_logout_accept,
       .admission = Always,
       .unrun = client_logout_unrun},
  };
}

}  // namespace

CommandTable::CommandTable(std::vector<CommandRow> rows) : rows_(std::move(rows)) {
  std::sort(rows_.begin(), rows_.end(), [](const CommandRow& a, const CommandRow& b) { return a.name < b.name; });
}

const CommandRow* CommandTable::find(std::string_view name) const {
  auto it = std::lower_bound(rows_.begin(), rows_.end(), name,
                             [](const CommandRow& row, std::string_view key) { return row.name < key; });
  return it != rows_.end() && it->name == name ? &*it : nullptr;
}

bool command_always_taken(std::string_view name) {
  const CommandRow* row = command_table().find(name);
  return row && row->admission == CommandAdmission::Always;
}

const CommandTable& command_table() {
  static const CommandTable table([] {
    std::vector<CommandRow> rows = application_rows();
    for (auto more : {history_command_rows, imagegen_command_rows, video_command_rows, modeling_command_rows,
                      update_command_rows,
                      video_provider_command_rows}) {
      auto part = more();
      rows.insert(rows.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    }
    return rows;
  }());
  return table;
}

}  // namespace calvisk
