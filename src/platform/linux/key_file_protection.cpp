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

#include "platform/folders.hpp"
#include "platform/linux/private_dir.hpp"

namespace calvisk {

namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool read_all(int fd, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

template <class Key>
std::expected<Key, std::string> read_key(const std::filesystem::path& file) {
  Fd f{::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (f.fd < 0) {
    if (errno == ENOENT) return std::unexpected(std::string(kProtectionKeyMissing));
    if (errno == ELOOP) return std::unexpected(std::string(kProtectionKeyUnsafe));
    return std::unexpected(std::string(kProtectionKeyUnreadable));
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(std::string(kProtectionKeyUnreadable));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0600) {
    return std::unexpected(std::string(kProtectionKeyUnsafe));
  }
  Key key{};
  if (st.st_size != static_cast<off_t>(key.size()) || !read_all(f.fd, key.data(), key.size())) {
    OPENSSL_cleanse(key.data(), key.size());
    return std::unexpected(std::string(kProtectionKeyUnreadable));
  }
  return key;
}

// Writes a fresh key under a temporary name and links it into place without overwriting: when two
// processes race, one link wins and both go on with the winner's key, and nobody ever sees half a key.
bool create_key(const std::filesystem::path& folder, const std::filesystem::path& file) {
  std::string temp = (folder / "master.key.XXXXXX").string();
  Fd f{::mkostemp(temp.data(), O_CLOEXEC)};  // O_EXCL and mode 0600
  if (f.fd < 0) return false;
  std::uint8_t key[KeyFileProtection::kKeySize];
  bool ok = RAND_bytes(key, sizeof key) == 1 && ::fchmod(f.fd, 0600) == 0 && write_all(f.fd, key, sizeof key) &&
            ::fsync(f.fd) == 0;
  OPENSSL_cleanse(key, sizeof key);
  if (ok && ::link(temp.c_str(), file.c_str()) != 0 && errno != EEXIST) ok = false;
  ::unlink(temp.c_str());
  // The link is only durable once the folder is: without this a crash right after the first seal could
  // lose the key and with it everything sealed under it. Folders that cannot be synced (EINVAL, EROFS)
  // are taken as they are, as the atomic writes do.
  if (ok) {
    Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0 || (::fsync(dir.fd) != 0 && errno != EINVAL && errno != EROFS)) ok = false;
  }
  return ok;
}

}  // namespace

KeyFileProtection::KeyFileProtection(std::filesystem::path key_folder) : folder_(std::move(key_folder)) {}

KeyFileProtection::~KeyFileProtection() {
  if (key_) OPENSSL_cleanse(key_->data(), key_->size());
}

std::expected<KeyFileProtection::Key, std::string> KeyFileProtection::key(bool create) {
  std::lock_guard lock(mutex_);
  if (key_) return *key_;
  if (create) {
    if (auto parent = ensure_dir(folder_.parent_path()); !parent) return std::unexpected(parent.error());
    if (auto made = make_private_dir(folder_); !made) return std::unexpected(made.error());
  } else if (auto checked = check_private_dir(folder_); !checked) {
    struct stat st {};
    if (::lstat(folder_.c_str(), &st) != 0 && errno == ENOENT) return std::unexpected(std::string(kProtectionKeyMissing));
    return std::unexpected(checked.error());
  }
  auto loaded = read_key<Key>(key_file());
  if (!loaded && create && loaded.error() == kProtectionKeyMissing) {
    if (!create_key(folder_, key_file())) return std::unexpected(std::string(kProtectionKeyNotCreated));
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
  const bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k->data(), nonce) == 1 &&
                  EVP_DecryptUpdate(ctx.get(), nullptr, &len, sealed.data(), 1) == 1 &&
                  EVP_DecryptUpdate(ctx.get(), plain.data(), &len, body, static_cast<int>(body_size)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
                  EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &final_len) == 1;
  OPENSSL_cleanse(k->data(), k->size());
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::unexpected(std::string(kProtectedDataInvalid));
  }
  return plain;
}

}  // namespace calvisk
