#pragma once
// AES-256-GCM sealing for data kept at rest (key 32 bytes, nonce 12 bytes, tag 16 bytes).
//
// A sealed text is the ciphertext followed by the 16-byte tag. The caller picks the nonce (random_bytes)
// and stores it beside the sealed text; a nonce must never be reused with the same key.
#include <cstddef>
#include <expected>
#include <string>

#include "core/text.hpp"

namespace calvisk {

inline constexpr std::size_t aes_256_gcm_key_size = 32;
inline constexpr std::size_t aes_256_gcm_nonce_size = 12;
inline constexpr std::size_t aes_256_gcm_tag_size = 16;

// Ciphertext followed by tag. `associated` is authenticated but not encrypted.
std::expected<std::string, std::string> aes_256_gcm_seal(ByteView key, ByteView nonce, ByteView plaintext,
                                                         ByteView associated = {});

// The plaintext, or an error when the sizes are wrong or anything (text, tag, nonce, key, associated data)
// does not match what was sealed.
std::expected<std::string, std::string> aes_256_gcm_open(ByteView key, ByteView nonce, ByteView sealed,
                                                         ByteView associated = {});

}  // namespace calvisk
