/*
 * Builds a page life from its window name and its page number.
 */
#include "platform/page_life.hpp"

#include <utility>

namespace calvisk {

// The default stop_source leaves gone() false until end() is called.
PageLife::PageLife(std::string window, std::uint64_t number) : window_(std::move(window)), number_(number) {}

}  // namespace calvisk
