// Folders on Linux, from the XDG base directories and user-dirs.dirs, for one application identifier.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/folders.hpp"

namespace calvisk {

class XdgFolders final : public Folders {
 public:
  explicit XdgFolders(const Environment& env, std::string app_id = std::string(kApplicationId));
  // From this process's environment.
  static XdgFolders from_process(std::string app_id = std::string(kApplicationId));

  std::filesystem::path home() const override { return home_; }
  std::optional<std::filesystem::path> documents() const override;
  std::filesystem::path user_dir(UserDir which) const override;
  std::optional<std::filesystem::path> onedrive() const override { return onedrive_; }
  std::optional<std::filesystem::path> onedrive_consumer() const override { return onedrive_consumer_; }
  std::filesystem::path roaming_data() const override { return config_home_ / app_id_; }
  std::filesystem::path local_data() const override { return data_home_ / app_id_; }
  std::filesystem::path cache() const override { return cache_home_ / app_id_; }
  std::expected<std::filesystem::path, std::string> temporary() const override;

  // Beside the roaming folder, not inside it, so that copying the settings never carries the key along.
  std::filesystem::path key_folder() const { return config_home_ / (app_id_ + "-keys"); }

 private:
  std::string app_id_;
  std::filesystem::path home_;
  std::filesystem::path config_home_;
  std::filesystem::path data_home_;
  std::filesystem::path cache_home_;
  std::filesystem::path documents_;
  std::filesystem::path desktop_;
  std::filesystem::path downloads_;
  std::optional<std::filesystem::path> onedrive_;
  std::optional<std::filesystem::path> onedrive_consumer_;
  std::filesystem::path temp_root_;
};

Environment process_environment();

}  // namespace calvisk
