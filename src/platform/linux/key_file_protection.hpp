// Data protection on Linux: AES-256-GCM under a random key kept in a 0600 file inside a 0700 folder of the
// user's. Each sealed blob is a version byte, a 12-byte nonce, the ciphertext and a 16-byte tag.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/data_protection.hpp"

namespace calvisk {

inline constexpr std::string_view kProtectionKeyMissing = "the data protection key is missing";
inline constexpr std::string_view kProtectionKeyUnsafe = "the data protection key file is not private to this user";
inline constexpr std::string_view kProtectionKeyUnreadable = "cannot read the data protection key";
inline constexpr std::string_view kProtectionKeyNotCreated = "cannot create the data protection key";
inline constexpr std::string_view kProtectedDataInvalid = "protected data is damaged or was sealed with another key";
inline constexpr std::string_view kProtectedDataVersion = "protected data has an unknown format version";
inline constexpr std::string_view kProtectionFailed = "data protection failed";

class KeyFileProtection final : public DataProtection {
 public:
  static constexpr std::uint8_t kVersion = 1;
  static constexpr std::size_t kNonceSize = 12;
  static constexpr std::size_t kTagSize = 16;
  static constexpr std::size_t kKeySize = 32;
  static constexpr std::string_view kKeyFileName = "master.key";

  explicit KeyFileProtection(std::filesystem::path key_folder);
  KeyFileProtection(const KeyFileProtection&) = delete;
  KeyFileProtection& operator=(const KeyFileProtection&) = delete;
  ~KeyFileProtection() override;

  // Makes the key on first use.
  std::expected<std::vector<std::uint8_t>, std::string> seal(std::span<const std::uint8_t> plain) override;
  // Never makes a key: a new one could not open anything sealed before.
  std::expected<std::vector<std::uint8_t>, std::string> open(std::span<const std::uint8_t> sealed) override;

  std::filesystem::path key_file() const { return folder_ / kKeyFileName; }

 private:
  using Key = std::array<std::uint8_t, kKeySize>;
  std::expected<Key, std::string> key(bool create);

  std::filesystem::path folder_;
  std::mutex mutex_;
  std::optional<Key> key_;
};

}  // namespace calvisk
