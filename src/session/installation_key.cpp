/*
 * Ensures the data folder exists, then loads or creates the key under one process-wide mutex. An
 * existing plain file is read, unsealed and checked to be a 32-byte seed. Otherwise a new key is
 * generated, sealed and written atomically with mode 0600. public_key_to_pem does not touch the
 * file.
 */
#include "session/installation_key.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/base64.hpp"
#include "core/file_queries.hpp"
#include "core/file_reading.hpp"
#include "core/file_writing.hpp"
#include "platform/data_protection.hpp"
#include "platform/folders.hpp"

namespace calvisk {

namespace {

std::mutex key_file_mutex;

std::string system_text(int error_number) { return std::generic_category().message(error_number); }

// A sealed seed is a few dozen bytes; anything far larger is not our key file.
constexpr std::uint64_t kKeyFileLimit = 64 * 1024;

// Wipes the plain seed when it goes out of scope.
struct SeedCopy {
  std::vector<std::uint8_t> bytes;
  ~SeedCopy() {
    // The volatile pointer keeps the compiler from dropping these zeroing stores as dead writes to
    // memory about to be freed.
    volatile std::uint8_t* p = bytes.data();
    for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
  }
};

// Makes the folder and its parents (private to the user); the error is the system's text alone.
std::expected<void, std::string> make_folder(const std::filesystem::path& folder) {
  // Each prefix of the path is created in turn and EEXIST is ignored. For /a/b/c, the existing /
  // and /a pass and only the missing levels are made.
  std::filesystem::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(system_text(errno));
  }
  std::error_code ec;
  // mkdir also reports EEXIST when a file has the name, so this check catches a last component
  // that exists but is not a folder. ENOTDIR stands in when the query gave no error code.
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
  // Held across the check, the read and the create, so two callers in the process cannot both find
  // no file and each make a different key.
  std::lock_guard lock(key_file_mutex);
  // Our own file, not a link: anything else under its name is replaced by a new key.
  if (is_plain_file_at(path)) {
    auto read = read_file(path, kKeyFileLimit, Links::NoFollow);
    if (!read) return std::unexpected(std::string(kInstallationKeyReadFailed) + read.error().system_text());
    const std::vector<std::uint8_t> sealed(read->begin(), read->end());
    auto opened = source.protection->open(sealed);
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
    return std::unexpected(std::string(kInstallationKeySaveFailed) + written.error().system_text());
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
  // The Base64 text is cut into lines of at most 64 characters. A 32-byte key gives 44 DER bytes,
  // which encode to 60 characters, so one line.
  for (std::size_t i = 0; i < encoded.size(); i += 64) pem += encoded.substr(i, 64) + "\n";
  pem += "-----END PUBLIC KEY-----\n";
  return pem;
}

}  // namespace calvisk
