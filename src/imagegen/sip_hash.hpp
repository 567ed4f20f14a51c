#pragma once
// SipHash with a chosen number of compression and finalisation rounds: SipHash-1-3 fingerprints result
// images, SipHash-2-4 is the published reference the implementation is checked against.
#include <cstdint>
#include <string_view>

namespace calvisk {

class SipHasher {
 public:
  SipHasher(std::uint64_t k0, std::uint64_t k1, int compression_rounds, int finalization_rounds);
  // Feeding the message in pieces gives the hash of their concatenation.
  void write(std::string_view bytes);
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t block);
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;
  int tail_bytes_ = 0;
  std::uint64_t length_ = 0;
  int c_, d_;
};

}  // namespace calvisk
