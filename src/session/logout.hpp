#pragma once
// Logout: the local session ends first, then the account service is told, best effort, waiting at most
// 2 seconds for its answer. Leaving the application and installing an update release the session the
// same way.
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "session/session_state.hpp"

namespace calvisk {

class SessionStore;

// How long the service has to answer, counted from when the request is handed over.
inline constexpr std::chrono::milliseconds kLogoutWait{2000};

// {"success": true, "data": {"released": <the service answered 2xx within `wait`>}}.
std::expected<nlohmann::json, std::string> client_logout(SessionStore& store,
                                                         std::chrono::milliseconds wait = kLogoutWait);

// The two halves of a logout, for the command, whose local half must never wait for a thread: the
// session stored now, ended at once (nullopt when there was none to take), and then the service told of
// it. With `send` false the service is not told (no thread could be had for it): released is false, and
// only an address or proof that could not be made is still an error.
std::optional<SessionState> end_stored_session(SessionStore& store);
std::expected<nlohmann::json, std::string> release_ended_session(const std::optional<SessionState>& ended,
                                                                 std::chrono::milliseconds wait = kLogoutWait,
                                                                 bool send = true);
std::expected<nlohmann::json, std::string> release_client_session(SessionStore& store,
                                                                  std::chrono::milliseconds wait = kLogoutWait);

// Releases the session, then asks the application to exit with code 0, whatever the release gave.
void logout_and_exit(SessionStore& store, const std::function<void(int exit_code)>& exit_application);

}  // namespace calvisk
