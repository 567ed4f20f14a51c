/*
 * Asks the kernel to back the whole pages inside a large buffer with huge pages.
 */
#include "platform/memory_advice.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace calvisk {

void advise_huge_pages(void* data, std::size_t size) noexcept {
  if (data == nullptr || size < kHugePageWorthyBytes) return;
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  // The range is rounded inward to whole pages: with 4096-byte pages, begin 5000 and size 10000
  // give 8192 to 12288.
  const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t end = (begin + size) & ~(page - 1);
  if (end <= first) return;
  (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

}  // namespace calvisk
