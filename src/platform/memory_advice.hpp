// Large buffers on huge pages where the system offers them: a buffer of hundreds of megabytes then takes
// a few hundred page faults when first written instead of tens of thousands (in a virtual machine each
// fault is dear). A hint only; nothing changes where the system has no such pages.
#pragma once

#include <cstddef>

namespace calvisk {

// Buffers from this size on are worth the advice.
inline constexpr std::size_t kHugePageWorthyBytes = std::size_t{4} << 20;

// Advises the whole pages inside [data, data + size); call it before the buffer is first written.
void advise_huge_pages(void* data, std::size_t size) noexcept;

}  // namespace calvisk
