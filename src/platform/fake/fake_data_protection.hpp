// Data protection in memory: a blob is a marker and the bytes reversed, so tests can see that something was
// sealed and still open it; a set failure text makes every call fail.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/data_protection.hpp"

namespace calvisk {

inline constexpr std::string_view kFakeSealedMarker = "FAKE-SEALED:";
inline constexpr std::string_view kFakeNotSealed = "not sealed by the fake";

class FakeDataProtection final : public DataProtection {
 public:
  std::expected<std::vector<std::uint8_t>, std::string> seal(std::span<const std::uint8_t> plain) override;
  std::expected<std::vector<std::uint8_t>, std::string> open(std::span<const std::uint8_t> sealed) override;

  void fail_with(std::optional<std::string> text);
  int seal_calls() const;
  int open_calls() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> failure_;
  int seals_ = 0;
  int opens_ = 0;
};

}  // namespace calvisk
