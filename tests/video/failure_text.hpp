#pragma once
// The error text of a result that should have failed, or "<succeeded>" when it answered instead, so that
// a wrong success fails the comparison rather than the test program.
#include <expected>
#include <string>

namespace calvisk::test {

template <class T>
std::string failure(const std::expected<T, std::string>& result) {
  if (result) return "<succeeded>";
  return result.error();
}

}  // namespace calvisk::test
