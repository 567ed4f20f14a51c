// Folders that answer whatever the test set, without looking at the environment.
#pragma once

#include "platform/folders.hpp"

namespace calvisk {

// Its fields are public, so each answer can be changed after construction. The OneDrive paths and
// temporary_error start unset.
class FakeFolders final : public Folders {
 public:
  // Every folder under root (nothing is created), documents included.
  explicit FakeFolders(const std::filesystem::path& root)
      : home_path(root / "home"),
        documents_path(root / "home" / "Documents"),
        desktop_path(root / "home" / "Desktop"),
        downloads_path(root / "home" / "Downloads"),
        roaming_path(root / "roaming"),
        local_path(root / "local"),
        cache_path(root / "cache"),
        temporary_path(root / "tmp") {}

  std::filesystem::path home() const override { return home_path; }
  std::optional<std::filesystem::path> documents() const override { return documents_path; }
  std::filesystem::path user_dir(UserDir which) const override {
    switch (which) {
      case UserDir::Documents:
        // With documents_path reset to nullopt, documents() returns nothing while this still falls
        // back to home/Documents.
        return documents_path.value_or(home_path / "Documents");
      case UserDir::Desktop:
        return desktop_path;
      case UserDir::Downloads:
        return downloads_path;
    }
    // Reached only for a UserDir value outside the three cases above.
    return home_path;
  }
  std::optional<std::filesystem::path> onedrive() const override { return onedrive_path; }
  std::optional<std::filesystem::path> onedrive_consumer() const override { return onedrive_consumer_path; }
  std::filesystem::path roaming_data() const override { return roaming_path; }
  std::filesystem::path local_data() const override { return local_path; }
  std::filesystem::path cache() const override { return cache_path; }
  std::expected<std::filesystem::path, std::string> temporary() const override {
    // Once temporary_error is set, temporary() fails with that text instead of giving the path.
    if (temporary_error) return std::unexpected(*temporary_error);
    return temporary_path;
  }

  std::filesystem::path home_path;
  std::optional<std::filesystem::path> documents_path;
  std::filesystem::path desktop_path;
  std::filesystem::path downloads_path;
  std::optional<std::filesystem::path> onedrive_path;
  std::optional<std::filesystem::path> onedrive_consumer_path;
  std::filesystem::path roaming_path;
  std::filesystem::path local_path;
  std::filesystem::path cache_path;
  std::filesystem::path temporary_path;
  std::optional<std::string> temporary_error;
};

}  // namespace calvisk
