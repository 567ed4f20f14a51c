// A throw-away HOME with its XDG folders under a fresh temporary folder, removed again on destruction, and
// the environment and Folders that point into it.
#pragma once

#include <filesystem>
#include <string>

#include "platform/folders.hpp"
#include "platform/linux/xdg_folders.hpp"

namespace calvisk {

class TempHome {
 public:
  TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  ~TempHome();

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  // HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME and TMPDIR, all inside root().
  const Environment& env() const { return env_; }
  XdgFolders folders() const { return XdgFolders(env_); }

  // Writes $XDG_CONFIG_HOME/user-dirs.dirs.
  void write_user_dirs(const std::string& content) const;

 private:
  std::filesystem::path root_;
  Environment env_;
};

}  // namespace calvisk
