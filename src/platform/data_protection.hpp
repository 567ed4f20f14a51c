// Seals small secrets (tokens, keys) so that the copy on disk is useless without this user's key.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace calvisk {

class DataProtection {
 public:
  virtual ~DataProtection() = default;

  virtual std::expected<std::vector<std::uint8_t>, std::string> seal(std::span<const std::uint8_t> plain) = 0;
  // Fails on anything not sealed by seal() under the same key, including a damaged or cut blob.
  virtual std::expected<std::vector<std::uint8_t>, std::string> open(std::span<const std::uint8_t> sealed) = 0;
};

}  // namespace calvisk
