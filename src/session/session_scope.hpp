#pragma once
// The session scope of an account-bound command: the copy of the session the command started with,
// carried by the command's task, and the runner that turns the command's answer into a session error
// when that session stops being the current one.
//
// The watcher is a stop check pushed onto the task's context, so every wait of the body (HTTP
// transfers, sleeps, semaphores) stops within 100 ms of the session being replaced, logged out, ended
// or running out of lease.
//
// A command belongs to the session it was sent in: the dispatcher takes that session when it accepts
// the call (accept_session), before the call may wait for its turn, and the runner uses it instead of
// whatever is stored by the time the body starts.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/task_context.hpp"
#include "session/session_state.hpp"

namespace calvisk {

class SessionStore;

// The task's context, or a fresh one installed on this thread for as long as this value lives, so
// that the session helpers also work when called outside a runtime task.
class AmbientTask {
 public:
  AmbientTask();
  AmbientTask(const AmbientTask&) = delete;
  AmbientTask& operator=(const AmbientTask&) = delete;
  TaskContext& context() { return *context_; }

 private:
  std::shared_ptr<TaskContext> owned_;
  std::optional<CurrentTaskScope> installed_;
  TaskContext* context_ = nullptr;
};

// Installs a scope on the task's scope stack until it leaves; scopes nest.
class SessionScope {
 public:
  SessionScope(TaskContext& ctx, SessionState snapshot);
  SessionScope(const SessionScope&) = delete;
  SessionScope& operator=(const SessionScope&) = delete;
  ~SessionScope();

 private:
  TaskContext& ctx_;
};

// The session of the innermost scope of the calling task, if any.
std::optional<SessionState> innermost_session_scope();

// A stop check that answers true once the snapshot is no longer the current usable session. `fired`,
// when given, records that it did.
CancelCheck session_watcher(SessionStore& store, SessionState snapshot,
                            std::shared_ptr<std::atomic<bool>> fired = nullptr);

// Waits until the snapshot stops being current (true) or the task stops for another reason (false).
bool wait_session_invalidated(SessionStore& store, const SessionState& snapshot, TaskContext& ctx);

// Notes on the command's context the session stored now, or why there is none (the text the command
// answers then). Done once, when the call is accepted; takes the store's lock for a moment.
void accept_session(TaskContext& ctx, SessionStore& store);

// What an account-bound command accepted with accept_session answers without running, once that is
// known: the session it was sent in ended or was replaced (the text its body would give), or there was
// none; nullopt while its body should still run.
std::optional<std::string> accepted_session_refusal(TaskContext& ctx, SessionStore& store);

using SessionBody = std::function<std::expected<nlohmann::json, std::string>()>;

// Runs an account-bound body in a scope of its session: the one its command was accepted with, else (for
// a runner nested in another, or outside a command) the one stored now. The body never starts when that
// session is no longer current, and its result is the answer only when the session is still current when
// it finishes.
std::expected<nlohmann::json, std::string> run_in_session(SessionStore& store, const SessionBody& body);

}  // namespace calvisk
