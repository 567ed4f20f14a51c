/*
 * Computes SipHash incrementally. The constructor mixes the two keys into four state words. write
 * compresses every complete 8-byte little-endian block and holds up to seven leftover bytes.
 * finish pads the tail with the length and runs the finalisation rounds on a copy of the state, so
 * the hasher is unchanged and more bytes can still be written afterwards.
 */
#include "imagegen/sip_hash.hpp"

#include <bit>
#include <cstring>

namespace calvisk {
namespace {

// In this file b is only ever 13, 16, 17, 21 or 32, never 0 or 64, where the right shift would be
// undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

std::uint64_t load_le64(const char* p) {
  std::uint64_t block;
  std::memcpy(&block, p, 8);
  if constexpr (std::endian::native == std::endian::big) block = std::byteswap(block);
  return block;
}

}  // namespace

SipHasher::SipHasher(std::uint64_t k0, std::uint64_t k1, int compression_rounds, int finalization_rounds)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL),
      c_(compression_rounds),
      d_(finalization_rounds) {}

void SipHasher::compress(std::uint64_t block) {
  v3_ ^= block;
  for (int i = 0; i < c_; ++i) round(v0_, v1_, v2_, v3_);
  v0_ ^= block;
}

void SipHasher::write(std::string_view bytes) {
  length_ += bytes.size();
  std::size_t i = 0;
  // Pending tail bytes are topped up first, so a message fed in pieces hashes like the joined
  // string. Writing 5 bytes and then 6 compresses one block of bytes 0 to 7 and leaves 3 bytes in
  // the tail.
  while (tail_bytes_ != 0 && i < bytes.size()) {
    tail_ |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i++])) << (8 * tail_bytes_);
    if (++tail_bytes_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_bytes_ = 0;
    }
  }
  for (; i + 8 <= bytes.size(); i += 8) {
    compress(load_le64(bytes.data() + i));
  }
  for (; i < bytes.size(); ++i) {
    tail_ |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * tail_bytes_++);
  }
}

std::uint64_t SipHasher::finish() const {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // Only the low 8 bits of the length reach the last block: 11 bytes put 11 in the top byte, and
  // 300 bytes put 44.
  const std::uint64_t last = tail_ | (length_ << 56);
  v3 ^= last;
  for (int i = 0; i < c_; ++i) round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < d_; ++i) round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace calvisk
