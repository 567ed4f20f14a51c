/*
 * Encrypts and decrypts whole buffers with AES-256-GCM through OpenSSL's EVP interface. Both
 * directions first run check_sizes, then drive one freshly allocated cipher context through init,
 * associated data, text and tag. A sealed buffer is the ciphertext with the 16-byte tag appended.
 * Any partly written output is wiped with OPENSSL_cleanse before an error is returned.
 */
#include "core/aes_gcm.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace calvisk {

namespace {

// Lets unique_ptr free the cipher context on every return path.
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

constexpr std::string_view bad_key_text = "AES-256-GCM key must be 32 bytes";
constexpr std::string_view bad_nonce_text = "AES-256-GCM nonce must be 12 bytes";
constexpr std::string_view too_large_text = "AES-256-GCM input too large";
constexpr std::string_view too_short_text = "sealed data too short";
constexpr std::string_view failed_text = "AES-256-GCM failed";
constexpr std::string_view not_authentic_text = "sealed data failed authentication";

std::expected<void, std::string> check_sizes(ByteView key, ByteView nonce, ByteView data, ByteView associated) {
  if (key.size() != aes_256_gcm_key_size) {
    return std::unexpected(std::string(bad_key_text));
  }
  if (nonce.size() != aes_256_gcm_nonce_size) {
    return std::unexpected(std::string(bad_nonce_text));
  }
  // The sizes are cast to int for the OpenSSL calls, so anything beyond these limits is refused
  // before a cast could overflow.
  if (data.size() > INT_MAX - 64 || associated.size() > INT_MAX) {
    return std::unexpected(std::string(too_large_text));
  }
  return {};
}

unsigned char* out_ptr(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

std::expected<std::string, std::string> aes_256_gcm_seal(ByteView key, ByteView nonce, ByteView plaintext,
                                                         ByteView associated) {
  if (auto ok = check_sizes(key, nonce, plaintext, associated); !ok) {
    return std::unexpected(ok.error());
  }
  const CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // GCM adds no padding, so the buffer holds the ciphertext (same length as the plaintext)
  // followed by the tag.
  std::string sealed(plaintext.size() + aes_256_gcm_tag_size, '\0');
  int written = 0;
  int final_written = 0;
  // Associated data goes in with a null output pointer and is skipped when empty. The final call
  // writes at sealed + written, and the tag lands right after the ciphertext.
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key.data(), nonce.data(), nullptr) != 1 ||
      (!associated.empty() &&
       EVP_EncryptUpdate(ctx.get(), nullptr, &written, associated.data(), static_cast<int>(associated.size())) != 1) ||
      EVP_EncryptUpdate(ctx.get(), out_ptr(sealed), &written, plaintext.data(), static_cast<int>(plaintext.size())) !=
          1 ||
      EVP_EncryptFinal_ex(ctx.get(), out_ptr(sealed) + written, &final_written) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(aes_256_gcm_tag_size),
                          out_ptr(sealed) + plaintext.size()) != 1) {
    // Clears whatever ciphertext was already written so a half-sealed buffer never leaves the
    // function.
    OPENSSL_cleanse(sealed.data(), sealed.size());
    return std::unexpected(std::string(failed_text));
  }
  return sealed;
}

std::expected<std::string, std::string> aes_256_gcm_open(ByteView key, ByteView nonce, ByteView sealed,
                                                         ByteView associated) {
  // The size check runs on the whole sealed buffer, tag included.
  if (auto ok = check_sizes(key, nonce, sealed, associated); !ok) {
    return std::unexpected(ok.error());
  }
  if (sealed.size() < aes_256_gcm_tag_size) {
    return std::unexpected(std::string(too_short_text));
  }
  // For example, a 20-byte sealed buffer gives 4 bytes of ciphertext, with the tag in bytes 4 to
  // 19.
  const std::size_t text_size = sealed.size() - aes_256_gcm_tag_size;
  // The tag is handed over through a non-const pointer, so copy it.
  unsigned char tag[aes_256_gcm_tag_size];
  std::copy(sealed.data() + text_size, sealed.data() + sealed.size(), tag);
  const CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  std::string plaintext(text_size, '\0');
  int written = 0;
  int final_written = 0;
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key.data(), nonce.data(), nullptr) != 1 ||
      (!associated.empty() &&
       EVP_DecryptUpdate(ctx.get(), nullptr, &written, associated.data(), static_cast<int>(associated.size())) != 1) ||
      EVP_DecryptUpdate(ctx.get(), out_ptr(plaintext), &written, sealed.data(), static_cast<int>(text_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(aes_256_gcm_tag_size), tag) != 1) {
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return std::unexpected(std::string(failed_text));
  }
  // Authentication is decided only here. A wrong key, nonce, tag, text or associated data all fail
  // at this point.
  if (EVP_DecryptFinal_ex(ctx.get(), out_ptr(plaintext) + written, &final_written) != 1) {
    // Nothing of an unauthenticated text may leave this function.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return std::unexpected(std::string(not_authentic_text));
  }
  return plaintext;
}

}  // namespace calvisk
