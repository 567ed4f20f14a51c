// Every folder the client keeps files in, resolved in one place for every subsystem and the asset scope.
// Resolving never creates anything; ensure_dir() does, when a caller is about to write.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_identity.hpp"

namespace calvisk {

// Environment variables by name; the real environment or one made up by a test.
using Environment = std::map<std::string, std::string>;

// The user's named folders, as configured for the desktop (they need not exist).
enum class UserDir { Documents, Desktop, Downloads };

class Folders {
 public:
  virtual ~Folders() = default;

  virtual std::filesystem::path home() const = 0;
  // The user's documents folder, or nullopt when it does not exist; callers decide what to do then.
  virtual std::optional<std::filesystem::path> documents() const = 0;
  // A named user folder whether or not it exists, for code that tries several candidates in turn.
  virtual std::filesystem::path user_dir(UserDir which) const = 0;
  // The folders named by the "OneDrive" and "OneDriveConsumer" variables, when they are set to valid text.
  // An empty value is kept: it names the current folder, as it would on the system those variables
  // come from.
  virtual std::optional<std::filesystem::path> onedrive() const = 0;
  virtual std::optional<std::filesystem::path> onedrive_consumer() const = 0;
  // Settings that follow the user.
  virtual std::filesystem::path roaming_data() const = 0;
  // Data that stays on this machine. Empty when the platform has no such folder for the user.
  virtual std::filesystem::path local_data() const = 0;
  virtual std::filesystem::path cache() const = 0;
  // A folder only we can enter, made on first use; an error when the existing one is not safely ours.
  virtual std::expected<std::filesystem::path, std::string> temporary() const = 0;
};

// Creates dir and any missing parents (new ones private to the user). An existing folder is fine.
std::expected<void, std::string> ensure_dir(const std::filesystem::path& dir);

}  // namespace calvisk
