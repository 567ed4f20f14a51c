#pragma once
// Instants as the timing log and the request diagnostics write them, always in UTC.
#include <string>

#include "session/session_clock.hpp"

namespace calvisk {

// RFC 3339 with the offset "+00:00" (never "Z"); the fraction of the second is left out when it is
// zero, and otherwise written with 3, 6 or 9 digits, the fewest that hold it exactly.
std::string rfc3339_utc(WallTime at);

// "YYYYMMDDTHHMMSS.nnnnnnnnnZ": fixed width, so names that start with it sort in time order.
std::string compact_utc_stamp(WallTime at);

}  // namespace calvisk
