#pragma once
// Ed25519 signing keys made from a 32-byte seed, and signature checks.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "core/text.hpp"

namespace calvisk {

using Ed25519Seed = std::array<std::uint8_t, 32>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// A private key. Copies share the underlying key; the seed is wiped from memory when the last copy goes.
class Ed25519Key {
 public:
  // Fails unless the seed is exactly 32 bytes.
  static std::expected<Ed25519Key, std::string> from_seed(ByteView seed);
  // A new key from a random seed; fails only when the system's random source does.
  static std::expected<Ed25519Key, std::string> generate();

  const Ed25519Seed& seed() const noexcept;
  const Ed25519PublicKey& public_key() const noexcept;
  // Deterministic signature of the message. Fails only by running out of memory (std::bad_alloc).
  Ed25519Signature sign(ByteView message) const;

 private:
  struct State;
  explicit Ed25519Key(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

// True only for a valid signature of the message under the key; any malformed input is simply false.
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) noexcept;

}  // namespace calvisk
