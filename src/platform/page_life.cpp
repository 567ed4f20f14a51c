#include "platform/page_life.hpp"

#include <atomic>
#include <utility>

namespace calvisk {

namespace {

std::uint64_t next_serial() {
  static std::atomic<std::uint64_t> serial{0};
  return ++serial;
}

}  // namespace

PageLife::PageLife(std::string window, std::uint64_t number)
    : window_(std::move(window)),
      number_(number),
      key_(window_ + "/" + std::to_string(number) + "#" + std::to_string(next_serial())) {}

}  // namespace calvisk
