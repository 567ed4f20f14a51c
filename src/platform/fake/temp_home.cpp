/*
 * Makes a private temporary folder holding a home and its XDG folders, offers an environment that
 * points into it, and deletes it all on destruction.
 */
#include "platform/fake/temp_home.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace calvisk {

TempHome::TempHome() {
  const char* tmp = std::getenv("TMPDIR");
  // TMPDIR is used only when it is an absolute path; mkdtemp replaces the six X's in place, so
  // pattern becomes the new folder's name.
  std::string pattern = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/calvisk-home-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary home");
  root_ = pattern;
  const std::filesystem::path home = root_ / "home";
  env_ = {
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", (home / ".config").string()},
      {"XDG_DATA_HOME", (home / ".local" / "share").string()},
      {"XDG_CACHE_HOME", (home / ".cache").string()},
      {"TMPDIR", (root_ / "tmp").string()},
  };
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "TMPDIR"}) {
    // HOME itself is made as a parent of XDG_CONFIG_HOME.
    std::filesystem::create_directories(env_.at(name));
  }
}

TempHome::~TempHome() {
  std::error_code ec;
  // Errors are ignored so destruction never throws.
  std::filesystem::remove_all(root_, ec);
}

void TempHome::write_user_dirs(const std::string& content) const {
  std::ofstream out(std::filesystem::path(env_.at("XDG_CONFIG_HOME")) / "user-dirs.dirs", std::ios::binary);
  out << content;
}

}  // namespace calvisk
