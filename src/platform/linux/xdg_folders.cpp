/*
 * Works out the user's folders from an environment map: home from HOME or the password database,
 * the XDG base folders when absolute, the user folders from user-dirs.dirs, the OneDrive
 * variables, and TMPDIR. The constructor resolves every path once; most accessors return the
 * stored path, while documents() checks the folder on each call and temporary() makes a per-user
 * private folder under the temporary root. ensure_dir makes a whole chain of folders, and
 * process_environment copies environ into the map the constructor reads.
 */
#include "platform/linux/xdg_folders.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <optional>
#include <string_view>
#include <vector>

#include "core/file_reading.hpp"
#include "core/unicode.hpp"
#include "platform/linux/private_dir.hpp"

extern char** environ;

namespace calvisk {

namespace {

std::optional<std::string> lookup(const Environment& env, const std::string& name) {
  const auto it = env.find(name);
  // An empty value counts as unset, so callers never see an empty string.
  if (it == env.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// XDG paths must be absolute; a relative one is ignored as if unset.
std::filesystem::path absolute_or(const Environment& env, const std::string& name, std::filesystem::path fallback) {
  const auto value = lookup(env, name);
  // Example: XDG_CONFIG_HOME=".config" is relative, so the fallback home_/.config is used instead.
  if (value && !value->empty() && (*value)[0] == '/') return *value;
  return fallback;
}

std::filesystem::path home_from(const Environment& env) {
  // lookup never returns an empty string, so (*home)[0] always exists.
  if (const auto home = lookup(env, "HOME"); home && (*home)[0] == '/') return *home;
  // No usable HOME (a service environment): the password database knows.
  std::vector<char> buffer(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // getpwuid_r can return 0 with found null when the user has no entry; that falls through to "/".
  if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  return "/";
}

// 1 MiB, a bound on what read_file will load.
constexpr std::uint64_t kUserDirsFileLimit = 1 << 20;

// Reads one entry of user-dirs.dirs: NAME="$HOME/sub" or NAME="/absolute", shell-quoted.
std::optional<std::filesystem::path> read_user_dir(const std::filesystem::path& file, std::string_view name,
                                              const std::filesystem::path& home) {
  // A link to it is fine (dotfile managers keep it elsewhere); a FIFO or a huge file is no settings file.
  const auto text = read_file(file, kUserDirsFileLimit, Links::Follow);
  if (!text) return std::nullopt;
  std::optional<std::filesystem::path> found;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view rest(line);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    // A longer name such as XDG_DOCUMENTS_DIRX also passes this test, but is rejected by the '='
    // check below.
    if (!rest.starts_with(name)) continue;
    rest.remove_prefix(name.size());
    if (rest.empty() || rest.front() != '=') continue;
    rest.remove_prefix(1);
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      rest.remove_prefix(1);
      bool closed = false;
      for (std::size_t i = 0; i < rest.size(); ++i) {
        // A backslash takes the next character literally; a backslash that ends the line is kept
        // as it is.
        if (rest[i] == '\\' && i + 1 < rest.size()) {
          value.push_back(rest[++i]);
        } else if (rest[i] == '"') {
          closed = true;
          break;
        } else {
          value.push_back(rest[i]);
        }
      }
      // A line whose quote is never closed is skipped.
      if (!closed) continue;
    } else {
      // An unquoted value runs to the line end, with trailing blanks and a CR trimmed.
      value.assign(rest);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) value.pop_back();
    }
    constexpr std::string_view kHomeVar = "$HOME";
    // "$HOME/Docs" gives home/Docs and "$HOME" gives home, but "$HOMEDIR/x" matches neither branch
    // and is ignored.
    if (value.starts_with(kHomeVar) && (value.size() == kHomeVar.size() || value[kHomeVar.size()] == '/')) {
      std::string sub = value.substr(kHomeVar.size());
      while (!sub.empty() && sub.front() == '/') sub.erase(0, 1);
      found = sub.empty() ? home : home / sub;
    } else if (!value.empty() && value.front() == '/') {
      found = std::filesystem::path(value);
    }
    // The last valid line wins, as when the shell sources the file.
  }
  return found;
}

// A variable that is set to valid text; unlike the XDG variables an empty value counts as set.
std::optional<std::filesystem::path> set_text(const Environment& env, const std::string& name) {
  const auto it = env.find(name);
  // Text that is not valid UTF-8 counts as unset.
  if (it == env.end() || !is_valid_utf8(it->second)) return std::nullopt;
  return std::filesystem::path(it->second);
}

bool is_folder(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload reports a failure as "not a folder" instead of throwing.
  return std::filesystem::is_directory(path, ec);
}

}  // namespace

XdgFolders::XdgFolders(const Environment& env, std::string app_id) : app_id_(std::move(app_id)) {
  home_ = home_from(env);
  config_home_ = absolute_or(env, "XDG_CONFIG_HOME", home_ / ".config");
  data_home_ = absolute_or(env, "XDG_DATA_HOME", home_ / ".local" / "share");
  cache_home_ = absolute_or(env, "XDG_CACHE_HOME", home_ / ".cache");
  const std::filesystem::path user_dirs = config_home_ / "user-dirs.dirs";
  // A missing file or entry falls back to the usual name under home.
  documents_ = read_user_dir(user_dirs, "XDG_DOCUMENTS_DIR", home_).value_or(home_ / "Documents");
  desktop_ = read_user_dir(user_dirs, "XDG_DESKTOP_DIR", home_).value_or(home_ / "Desktop");
  downloads_ = read_user_dir(user_dirs, "XDG_DOWNLOAD_DIR", home_).value_or(home_ / "Downloads");
  onedrive_ = set_text(env, "OneDrive");
  onedrive_consumer_ = set_text(env, "OneDriveConsumer");
  temp_root_ = absolute_or(env, "TMPDIR", "/tmp");
}

XdgFolders XdgFolders::from_process(std::string app_id) { return XdgFolders(process_environment(), std::move(app_id)); }

std::optional<std::filesystem::path> XdgFolders::documents() const {
  // Checked on each call, so a folder made or removed after construction is seen.
  if (!is_folder(documents_)) return std::nullopt;
  return documents_;
}

std::filesystem::path XdgFolders::user_dir(UserDir which) const {
  switch (which) {
    case UserDir::Documents:
      return documents_;
    case UserDir::Desktop:
      return desktop_;
    case UserDir::Downloads:
      return downloads_;
  }
  // Reached only for a value outside the enumerators.
  return documents_;
}

std::expected<std::filesystem::path, std::string> XdgFolders::temporary() const {
  // Ours alone under the shared root, so that nobody else can plant or read our files.
  const std::filesystem::path dir = temp_root_ / ("calvisk-" + std::to_string(::geteuid()));
  if (auto made = make_private_dir(dir); !made) return std::unexpected(made.error());
  return dir;
}

std::expected<void, std::string> ensure_dir(const std::filesystem::path& dir) {
  if (dir.empty()) return std::unexpected(std::string(kFolderNotCreated) + "(empty path)");
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // Each missing level is made 0700; existing levels are accepted whatever their mode.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(std::string(kFolderNotCreated) + partial.string() + ": " + std::strerror(errno));
    }
  }
  // mkdir also reports EEXIST when a file holds the name, hence this final check.
  if (!is_folder(dir)) return std::unexpected(std::string(kFolderNotCreated) + dir.string() + ": not a folder");
  return {};
}

Environment process_environment() {
  Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto eq = text.find('=');
    // Entries without '=' are skipped; emplace keeps the first of two entries with the same name.
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

}  // namespace calvisk
