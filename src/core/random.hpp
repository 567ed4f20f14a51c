#pragma once
// Random bytes from the system's cryptographic source.
#include <cstddef>
#include <expected>
#include <string>

namespace calvisk {

// `count` random bytes, or the reason the source could not supply them.
std::expected<std::string, std::string> random_bytes(std::size_t count);

}  // namespace calvisk
