#include "session/installation_key.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/atomic_file.hpp"
#include "core/base64.hpp"
#include "platform/data_protection.hpp"
#include "platform/folders.hpp"

namespace calvisk {

namespace {

std::mutex key_file_mutex;

std::string system_text(int error_number) { return std::generic_category().message(error_number); }

std::expected<std::vector<std::uint8_t>, std::string> read_whole(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::unexpected(system_text(errno));
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[4096];
  for (;;) {
    std::size_t n = std::fread(buffer, 1, sizeof buffer, file);
    bytes.insert(bytes.end(), buffer, buffer + n);
    if (n < sizeof buffer) break;
  }
  int error_number = std::ferror(file) ? errno : 0;
  std::fclose(file);
  if (error_number != 0) return std::unexpected(system_text(error_number));
  return bytes;
}

// Wipes the plain seed when it goes out of scope.
struct SeedCopy {
  std::vector<std::uint8_t> bytes;
  ~SeedCopy() {
    volatile std::uint8_t* p = bytes.data();
    for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
  }
};

// Makes the folder and its parents (private to the user); the error is the system's text alone.
std::expected<void, std::string> make_folder(const std::filesystem::path& folder) {
  std::filesystem::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(system_text(errno));
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return std::unexpected(system_text(ec ? ec.value() : ENOTDIR));
  return {};
}

}  // namespace

std::expected<Ed25519Key, std::string> load_or_create_installation_key(const InstallationKeySource& source) {
  const std::filesystem::path folder = source.folders->roaming_data();
  if (auto made = make_folder(folder); !made) {
    return std::unexpected(std::string(kConfigFolderCreateFailed) + made.error());
  }
  const std::filesystem::path path = folder / kInstallationKeyFileName;
  std::lock_guard lock(key_file_mutex);
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec)) {
    auto sealed = read_whole(path);
    if (!sealed) return std::unexpected(std::string(kInstallationKeyReadFailed) + sealed.error());
    auto opened = source.protection->open(*sealed);
    if (!opened) return std::unexpected(std::move(opened.error()));
    SeedCopy seed{std::move(*opened)};
    if (seed.bytes.size() != 32) return std::unexpected(std::string(kInstallationKeyMalformed));
    return Ed25519Key::from_seed(seed.bytes);
  }
  auto key = Ed25519Key::generate();
  if (!key) return std::unexpected(std::move(key.error()));
  auto sealed = source.protection->seal(key->seed());
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  if (auto written = write_file_atomic(path, *sealed, 0600); !written) {
    return std::unexpected(std::string(kInstallationKeySaveFailed) + system_text(written.error().error_number));
  }
  return key;
}

std::string public_key_to_pem(const Ed25519PublicKey& public_key) {
  static constexpr std::uint8_t kSpkiPrefix[12] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                   0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  std::string der(reinterpret_cast<const char*>(kSpkiPrefix), sizeof kSpkiPrefix);
  der.append(reinterpret_cast<const char*>(public_key.data()), public_key.size());
  std::string encoded = base64_encode(der);
  std::string pem = "-----BEGIN PUBLIC KEY-----\n";
  for (std::size_t i = 0; i < encoded.size(); i += 64) pem += encoded.substr(i, 64) + "\n";
  pem += "-----END PUBLIC KEY-----\n";
  return pem;
}

}  // namespace calvisk
