#pragma once
// HMAC-SHA256 (request signing).
#include "core/sha256.hpp"
#include "core/text.hpp"

namespace calvisk {

// Keys of any length are accepted; a key longer than the block size is hashed first, as HMAC defines.
Sha256Digest hmac_sha256(ByteView key, ByteView message);

}  // namespace calvisk
