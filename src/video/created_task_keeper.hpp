#pragma once
// A paid task is never lost: when a creation answered with a task id but a session change withdrew that
// answer (the page sees the session's error), the id is kept as a local task record of the account that
// created it, with the status "unknown" and the unconfirmed-creation error, so the task center shows it.
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "session/session_scope.hpp"
#include "video/video_context.hpp"

namespace calvisk {

// The record fields of a created task (taskId, model and the request's settings) from its answer.
using CreatedTaskFields = std::function<nlohmann::json(const nlohmann::json& answer)>;

// What a creation's session run gave, and the answer it withdrew: a task the provider made (and charged
// for) before the session changed, with the session that made it.
struct SessionCreation {
  std::expected<nlohmann::json, std::string> result;
  std::optional<nlohmann::json> withdrawn;  // only when `result` is an error
  std::optional<SessionState> creator;      // set with `withdrawn`
};

// run_in_session around `body`, keeping a withdrawn answer.
SessionCreation run_creation_session(SessionStore& store, const SessionBody& body);

// run_in_session around `body`; a withdrawn creation leaves its record behind.
std::expected<nlohmann::json, std::string> run_creation_in_session(const VideoContext& context,
                                                                   const SessionBody& body,
                                                                   const CreatedTaskFields& fields);

}  // namespace calvisk
