#include "session/session_scope.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include "session/session_store.hpp"
#include "session/session_texts.hpp"

namespace calvisk {

namespace {

// Per-task stack of scopes; blocking work handed the same context may read it from another thread.
struct SessionScopeStack {
  std::mutex mutex;
  std::vector<SessionState> scopes;
};

// What accept_session found, on the command's context. Once that session is found ended, the refusal
// found then is kept: the watcher of a waiting call and the body run at once after it must give the same
// text (a lease found run out ends the session as it is found, and a second look would only see it gone).
struct AcceptedSession {
  std::mutex mutex;
  bool noted = false;
  std::expected<SessionState, std::string> session = std::unexpected(std::string());
};

bool scope_installed(TaskContext& ctx) {
  auto& stack = ctx.local<SessionScopeStack>();
  std::lock_guard lock(stack.mutex);
  return !stack.scopes.empty();
}

// The session the runner puts the body in, or the text the command answers instead.
// The refusal of the accepted session, kept once found; the caller holds the record's lock.
std::optional<std::string> refusal_of(AcceptedSession& accepted, SessionStore& store) {
  if (!accepted.session) return accepted.session.error();
  // The session may have ended while the call waited for its turn: a replaced or ended one gives
  // "SESSION_CANCELLED", a lease found run out here ends it and gives "SESSION_EXPIRED".
  if (auto current = check_session_current(store, *accepted.session); !current) {
    accepted.session = std::unexpected(current.error());
    return std::move(current.error());
  }
  return std::nullopt;
}

std::expected<SessionState, std::string> session_to_run_in(SessionStore& store, TaskContext& ctx) {
  auto& accepted = ctx.local<AcceptedSession>();
  if (scope_installed(ctx)) return current_session_snapshot(store);
  std::lock_guard lock(accepted.mutex);
  if (!accepted.noted) return current_session_snapshot(store);
  if (auto refusal = refusal_of(accepted, store)) return std::unexpected(std::move(*refusal));
  return clone_session_state(*accepted.session);
}

}  // namespace

AmbientTask::AmbientTask() : context_(TaskContext::current()) {
  if (context_ == nullptr) {
    owned_ = TaskContext::create();
    context_ = owned_.get();
    installed_.emplace(context_);
  }
}

SessionScope::SessionScope(TaskContext& ctx, SessionState snapshot) : ctx_(ctx) {
  auto& stack = ctx_.local<SessionScopeStack>();
  std::lock_guard lock(stack.mutex);
  stack.scopes.push_back(std::move(snapshot));
}

SessionScope::~SessionScope() {
  auto& stack = ctx_.local<SessionScopeStack>();
  std::lock_guard lock(stack.mutex);
  if (!stack.scopes.empty()) stack.scopes.pop_back();
}

std::optional<SessionState> innermost_session_scope() {
  TaskContext* ctx = TaskContext::current();
  if (ctx == nullptr) return std::nullopt;
  auto& stack = ctx->local<SessionScopeStack>();
  std::lock_guard lock(stack.mutex);
  if (stack.scopes.empty()) return std::nullopt;
  return stack.scopes.back();
}

CancelCheck session_watcher(SessionStore& store, SessionState snapshot, std::shared_ptr<std::atomic<bool>> fired) {
  return [&store, snapshot = std::move(snapshot), fired = std::move(fired)] {
    if (check_session_current(store, snapshot)) return false;
    if (fired) fired->store(true);
    return true;
  };
}

bool wait_session_invalidated(SessionStore& store, const SessionState& snapshot, TaskContext& ctx) {
  for (;;) {
    if (!check_session_current(store, snapshot)) return true;
    if (sleep_for(ctx, kStopPollInterval) == WaitResult::Stopped) {
      return !check_session_current(store, snapshot);
    }
  }
}

void accept_session(TaskContext& ctx, SessionStore& store) {
  auto& accepted = ctx.local<AcceptedSession>();
  std::lock_guard lock(accepted.mutex);
  accepted.session = current_session_snapshot(store);
  accepted.noted = true;
}

std::optional<std::string> accepted_session_refusal(TaskContext& ctx, SessionStore& store) {
  auto& accepted = ctx.local<AcceptedSession>();
  std::lock_guard lock(accepted.mutex);
  if (!accepted.noted) return std::nullopt;
  return refusal_of(accepted, store);
}

std::expected<nlohmann::json, std::string> run_in_session(SessionStore& store, const SessionBody& body) {
  AmbientTask task;
  auto snapshot = session_to_run_in(store, task.context());
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  auto fired = std::make_shared<std::atomic<bool>>(false);
  std::expected<nlohmann::json, std::string> result;
  {
    SessionScope scope(task.context(), *snapshot);
    auto watcher = session_watcher(store, *snapshot, fired);
    // The watcher goes first: a session already gone never lets the body start.
    if (watcher()) return std::unexpected(std::string(kSessionCancelled));
    auto stop = task.context().push_stop(std::move(watcher));
    result = body();
  }
  if (fired->load()) return std::unexpected(std::string(kSessionCancelled));
  if (auto current = check_session_current(store, *snapshot); !current) {
    return std::unexpected(std::move(current.error()));
  }
  return result;
}

}  // namespace calvisk
