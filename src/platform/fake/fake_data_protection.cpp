/*
 * Counts every seal and open under the mutex before checking the set failure, so failed calls are
 * counted as well.
 */
#include "platform/fake/fake_data_protection.hpp"

#include <algorithm>

namespace calvisk {

std::expected<std::vector<std::uint8_t>, std::string> FakeDataProtection::seal(std::span<const std::uint8_t> plain) {
  std::lock_guard lock(mutex_);
  ++seals_;
  if (failure_) return std::unexpected(*failure_);
  std::vector<std::uint8_t> blob(kFakeSealedMarker.begin(), kFakeSealedMarker.end());
  // For example, plain {1,2,3} becomes the marker's bytes followed by {3,2,1}.
  blob.insert(blob.end(), plain.rbegin(), plain.rend());
  return blob;
}

std::expected<std::vector<std::uint8_t>, std::string> FakeDataProtection::open(std::span<const std::uint8_t> sealed) {
  std::lock_guard lock(mutex_);
  ++opens_;
  if (failure_) return std::unexpected(*failure_);
  if (sealed.size() < kFakeSealedMarker.size() ||
      !std::equal(kFakeSealedMarker.begin(), kFakeSealedMarker.end(), sealed.begin())) {
    return std::unexpected(std::string(kFakeNotSealed));
  }
  // This walks backwards from the end and stops before the marker, so marker+{3,2,1} gives
  // {1,2,3}. A blob that is exactly the marker opens to nothing.
  return std::vector<std::uint8_t>(sealed.rbegin(), sealed.rend() - static_cast<std::ptrdiff_t>(kFakeSealedMarker.size()));
}

void FakeDataProtection::fail_with(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}

int FakeDataProtection::seal_calls() const {
  std::lock_guard lock(mutex_);
  return seals_;
}

int FakeDataProtection::open_calls() const {
  std::lock_guard lock(mutex_);
  return opens_;
}

}  // namespace calvisk
