#pragma once
// The local date and time as "%Y%m%d-%H%M%S", for file names the client proposes or makes.
#include <string>

namespace calvisk {

std::string local_time_stamp();

}  // namespace calvisk
