/*
 * Seals and opens data with AES-256-GCM under a 32-byte key that is read once from a key file and
 * then cached under a mutex. seal asks key(true), which may create the folders and the key file,
 * while open asks key(false), which only reads them. read_key accepts the file only when the
 * effective user owns it, its mode is exactly 0600 and it holds exactly kKeySize bytes. Every copy
 * of the key that is handed out is wiped after use.
 */
#include "platform/linux/key_file_protection.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/file_reading.hpp"
#include "core/file_writing.hpp"
#include "platform/folders.hpp"
#include "platform/linux/private_dir.hpp"

namespace calvisk {

namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

template <class Key>
std::expected<Key, std::string> read_key(const std::filesystem::path& file) {
  // Never through a link, and a FIFO or a device under the key's name is refused without waiting on it.
  auto opened = open_for_reading(file, Links::NoFollow);
  if (!opened) {
    // A missing key is kept apart from other failures because key(true) creates a key only in
    // answer to this error.
    if (opened.error().error_number == ENOENT) return std::unexpected(std::string(kProtectionKeyMissing));
    if (opened.error().error_number == ELOOP || opened.error().not_regular()) {
      return std::unexpected(std::string(kProtectionKeyUnsafe));
    }
    return std::unexpected(std::string(kProtectionKeyUnreadable));
  }
  struct stat st {};
  if (::fstat(opened->fd(), &st) != 0) return std::unexpected(std::string(kProtectionKeyUnreadable));
  // The mode is compared whole, so 0400 and 0640 are refused too, as is any setuid, setgid or
  // sticky bit.
  if (st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0600) return std::unexpected(std::string(kProtectionKeyUnsafe));
  Key key{};
  // A file of any other size is unreadable rather than truncated, and the partly filled buffer is
  // wiped.
  if (opened->size() != key.size() || !opened->view().read_exact(0, key)) {
    OPENSSL_cleanse(key.data(), key.size());
    return std::unexpected(std::string(kProtectionKeyUnreadable));
  }
  return key;
}

// Writes a fresh key under a temporary name and publishes it only where no key is yet: when two processes
// race, one wins and both go on with the winner's key, and nobody ever sees half a key. The folder is
// flushed after the publish, so a crash right after the first seal cannot lose the key and with it
// everything sealed under it.
bool create_key(const std::filesystem::path& file) {
  std::uint8_t key[KeyFileProtection::kKeySize];
  bool ok = RAND_bytes(key, sizeof key) == 1;
  if (ok) {
    auto written = create_file_exclusive(file, std::span<const std::uint8_t>(key, sizeof key), 0600);
    // An existing file counts as success: a racing process published its key first, and the
    // caller's next read_key loads that key.
    ok = written || written.error().already_exists();
  }
  OPENSSL_cleanse(key, sizeof key);
  return ok;
}

}  // namespace

KeyFileProtection::KeyFileProtection(std::filesystem::path key_folder) : folder_(std::move(key_folder)) {}

KeyFileProtection::~KeyFileProtection() {
  if (key_) OPENSSL_cleanse(key_->data(), key_->size());
}

std::expected<KeyFileProtection::Key, std::string> KeyFileProtection::key(bool create) {
  std::lock_guard lock(mutex_);
  // Once the key is cached, it is returned without touching the files again.
  if (key_) return *key_;
  if (create) {
    if (auto parent = ensure_dir(folder_.parent_path()); !parent) return std::unexpected(parent.error());
    if (auto made = make_private_dir(folder_); !made) return std::unexpected(made.error());
  } else if (auto checked = check_private_dir(folder_); !checked) {
    // lstat tells an absent folder, which is reported as a missing key, from one that exists but
    // failed the check, whose own error is passed on.
    struct stat st {};
    if (::lstat(folder_.c_str(), &st) != 0 && errno == ENOENT) return std::unexpected(std::string(kProtectionKeyMissing));
    return std::unexpected(checked.error());
  }
  auto loaded = read_key<Key>(key_file());
  // Only a missing key leads to creation; an unsafe or unreadable file is reported and never
  // replaced. The second read puts the new file through the same checks.
  if (!loaded && create && loaded.error() == kProtectionKeyMissing) {
    if (!create_key(key_file())) return std::unexpected(std::string(kProtectionKeyNotCreated));
    loaded = read_key<Key>(key_file());
  }
  if (!loaded) return std::unexpected(loaded.error());
  key_ = *loaded;
  OPENSSL_cleanse(loaded->data(), loaded->size());
  return *key_;
}

std::expected<std::vector<std::uint8_t>, std::string> KeyFileProtection::seal(std::span<const std::uint8_t> plain) {
  auto k = key(true);
  if (!k) return std::unexpected(k.error());
  // With 100 plaintext bytes the blob is 1 + 12 + 100 + 16 = 129 bytes, with the nonce at offset
  // 1, the ciphertext at 13 and the tag at 113.
  std::vector<std::uint8_t> blob(1 + kNonceSize + plain.size() + kTagSize);
  blob[0] = kVersion;
  std::uint8_t* nonce = blob.data() + 1;
  std::uint8_t* body = nonce + kNonceSize;
  std::uint8_t* tag = body + plain.size();
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  // The version byte is authenticated too, so that it cannot be changed to steer a future reader.
  const bool ok = ctx && RAND_bytes(nonce, kNonceSize) == 1 &&
                  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k->data(), nonce) == 1 &&
                  EVP_EncryptUpdate(ctx.get(), nullptr, &len, blob.data(), 1) == 1 &&
                  EVP_EncryptUpdate(ctx.get(), body, &len, plain.data(), static_cast<int>(plain.size())) == 1 &&
                  EVP_EncryptFinal_ex(ctx.get(), body + len, &len) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
  OPENSSL_cleanse(k->data(), k->size());
  if (!ok) return std::unexpected(std::string(kProtectionFailed));
  return blob;
}

std::expected<std::vector<std::uint8_t>, std::string> KeyFileProtection::open(std::span<const std::uint8_t> sealed) {
  // The input must hold at least 29 bytes: a version byte, a nonce and a tag around an empty
  // ciphertext, so body_size cannot underflow.
  if (sealed.size() < 1 + kNonceSize + kTagSize) return std::unexpected(std::string(kProtectedDataInvalid));
  if (sealed[0] != kVersion) return std::unexpected(std::string(kProtectedDataVersion));
  auto k = key(false);
  if (!k) return std::unexpected(k.error());
  const std::uint8_t* nonce = sealed.data() + 1;
  const std::uint8_t* body = nonce + kNonceSize;
  const std::size_t body_size = sealed.size() - 1 - kNonceSize - kTagSize;
  std::vector<std::uint8_t> tag(body + body_size, body + body_size + kTagSize);
  std::vector<std::uint8_t> plain(body_size);
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  int final_len = 0;
  // The version byte goes in as authenticated data, as in seal, and the tag is set before the
  // final call. That call fails when the version, nonce, ciphertext or tag differ from what was
  // sealed.
  const bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k->data(), nonce) == 1 &&
                  EVP_DecryptUpdate(ctx.get(), nullptr, &len, sealed.data(), 1) == 1 &&
                  EVP_DecryptUpdate(ctx.get(), plain.data(), &len, body, static_cast<int>(body_size)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
                  EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &final_len) == 1;
  OPENSSL_cleanse(k->data(), k->size());
  if (!ok) {
    // Bytes decrypted before the tag check failed are wiped before the vector is freed.
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::unexpected(std::string(kProtectedDataInvalid));
  }
  return plain;
}

}  // namespace calvisk
