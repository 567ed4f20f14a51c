/*
 * Formats the current local time with localtime_r, which fills its own tm instead of shared static
 * storage.
 */
#include "modeling/local_stamp.hpp"

#include <ctime>

namespace calvisk {

std::string local_time_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32] = {};
  const std::size_t n = std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return std::string(text, n);
}

}  // namespace calvisk
