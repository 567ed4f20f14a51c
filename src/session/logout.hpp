#pragma once
// Logout: the local session ends first, then the account service is told, best effort, waiting at most
// 2 seconds for its answer. Leaving the application and installing an update release the session the
// same way.
#include <expected>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace calvisk {

class SessionStore;

// {"success": true, "data": {"released": <the service answered 2xx within 2 s>}}.
std::expected<nlohmann::json, std::string> client_logout(SessionStore& store);
std::expected<nlohmann::json, std::string> release_client_session(SessionStore& store);

// Releases the session, then asks the application to exit with code 0, whatever the release gave.
void logout_and_exit(SessionStore& store, const std::function<void(int exit_code)>& exit_application);

}  // namespace calvisk
