#include "core/hmac.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <new>

namespace calvisk {

Sha256Digest hmac_sha256(ByteView key, ByteView message) {
  Sha256Digest digest{};
  unsigned int size = 0;
  // A key longer than the block is replaced by its digest anyway; doing it here keeps any length in range.
  Sha256Digest hashed_key{};
  if (key.size() > 64) {
    hashed_key = sha256(key);
    key = hashed_key;
  }
  // An empty key still needs a non-null pointer.
  static constexpr unsigned char no_key = 0;
  const void* key_data = key.empty() ? &no_key : static_cast<const void*>(key.data());
  if (HMAC(EVP_sha256(), key_data, static_cast<int>(key.size()), message.data(), message.size(), digest.data(),
           &size) == nullptr) {
    throw std::bad_alloc();
  }
  return digest;
}

}  // namespace calvisk
