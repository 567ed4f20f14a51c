#pragma once
// SHA-256, one-shot and streaming. Hashing cannot fail except by running out of memory, which is reported
// as std::bad_alloc like any other allocation failure.
#include <array>
#include <cstdint>
#include <memory>

#include "core/text.hpp"

namespace calvisk {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(ByteView bytes);

// Streaming digest for data that arrives in pieces (files, downloads).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(ByteView bytes);
  // Returns the digest of everything given so far and starts over empty.
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace calvisk
